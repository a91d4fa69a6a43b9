// The saved presets of the sidebar, under the quick presets: load one into the Studio or delete it.

import { Trash2 } from 'lucide-react';
import { nth, refocus_after_render } from '../controls/focus';
import { translate, useLanguage } from '../i18n/language_store';
import type { PresetRecord } from './builtin';

export function SidebarPresets(props: {
  presets: readonly PresetRecord[];
  busy: boolean;
  loaded: boolean;
  deleting: string | null;
  onChoose: (preset: PresetRecord) => void;
  onDelete: (name: string) => Promise<void>;
}) {
  // Its element is kept from one drawing of the shell to the next: the language is followed here.
  useLanguage();
  const { presets, busy, loaded, deleting, onChoose, onDelete } = props;
  // The focus goes on to the next saved preset's delete button, else the one before, else to
  // "Własne presety" after them.
  const remove = async (name: string, index: number) => {
    await onDelete(name);
    const deleteButton = (at: number) => () => nth('.sidebar-preset-delete', at);
    refocus_after_render(deleteButton(index), deleteButton(index - 1), () =>
      document.querySelector('.sidebar-presets > .sidebar-entry:last-child'),
    );
  };
  return (
    <>
      {presets.map((preset, index) => (
        <div key={`${index}:${preset.name}`} className="sidebar-saved-preset">
          <button
            type="button"
            className="sidebar-preset-name"
            data-tip={preset.name}
            disabled={busy || !loaded}
            onClick={() => onChoose(preset)}
          >
            <span className="sidebar-label">{preset.name}</span>
          </button>
          <button
            type="button"
            className="sidebar-preset-delete text-button"
            data-tip={translate('Usuń preset {0}', preset.name)}
            aria-label={translate('Usuń preset {0}', preset.name)}
            disabled={busy || deleting !== null}
            onClick={() => void remove(preset.name, index)}
          >
            <Trash2 size={14} aria-hidden />
          </button>
        </div>
      ))}
    </>
  );
}
