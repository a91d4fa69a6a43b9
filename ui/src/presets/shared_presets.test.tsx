import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { useEffect } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { useStudioConfig } from '../studio/use_studio_config';
import { PresetLibrarySection } from './PresetLibrarySection';
import { SidebarPresets } from './SidebarPresets';
import { validate_preset_full } from './presets';

// A shared preset file may carry values of a run beside its image settings: where the results go,
// whether they replace files and whether the originals are deleted.
const RUN_VALUES = { output: '/home/someone/elsewhere', overwrite: true, deleteOriginal: true, workers: 4, presetName: 'x' };
const IMAGE_SETTINGS = { format: 'jpeg', quality: 70, width: 800, height: 600, resize: true, crop: false, convert: true };

const stored = (key: string): unknown => JSON.parse(localStorage.getItem(`velmora.${key}`) ?? 'null');

const HOST = { fail: () => {}, fail_with: () => {}, clear_banner: () => {}, show: () => {} };

/** The Studio with the preset library and the sidebar's saved presets, as the page wires them. */
function Page() {
  const studio = useStudioConfig(HOST);
  const { load_settings } = studio;
  useEffect(() => void load_settings(), [load_settings]);
  const saved = ((stored('presets') as unknown[] | null) ?? []).filter(validate_preset_full);
  const { output, overwrite, deleteOriginal, workers, presetName, config } = studio.studio;
  return (
    <>
      <output data-testid="studio">
        {JSON.stringify({ output, overwrite, deleteOriginal, workers, presetName, format: config.format, height: config.height })}
      </output>
      <SidebarPresets
        presets={saved}
        busy={false}
        loaded={studio.loaded}
        deleting={null}
        onChoose={(p) => studio.choose_preset(p.name, p.config as never)}
        onDelete={async () => {}}
      />
      <PresetLibrarySection config={config} onChoose={(name, chosen) => studio.choose_preset(name, chosen as never)} />
    </>
  );
}

const studio_state = () => JSON.parse(screen.getByTestId('studio').textContent ?? '{}') as Record<string, unknown>;
const library_row = (name: string) =>
  [...document.querySelectorAll<HTMLButtonElement>('.preset-choose')].find((b) => b.textContent?.includes(name)) as HTMLButtonElement;
const sidebar_entry = (name: string) =>
  [...document.querySelectorAll<HTMLButtonElement>('.sidebar-preset-name')].find((b) => b.textContent === name) as HTMLButtonElement;

// The run values the user set in the Studio, which no preset may change.
const OWN_RUN = { output: '/home/me/web', overwrite: false, deleteOriginal: false, workers: 3 };

async function open_page() {
  render(<Page />);
  await waitFor(() => expect(studio_state()).toMatchObject(OWN_RUN));
}

async function import_text(text: string) {
  const input = document.querySelector<HTMLInputElement>('input[type="file"]') as HTMLInputElement;
  await act(async () => {
    // jsdom's files cannot be read as text: the picked file answers for itself.
    const file = Object.assign(new File([text], 'velmora-presets.json', { type: 'application/json' }), { text: async () => text });
    fireEvent.change(input, { target: { files: [file] } });
  });
}

beforeEach(() => {
  localStorage.setItem('velmora.settings', JSON.stringify({ ...OWN_RUN, format: 'webp', preset: 'Web optimized' }));
});
afterEach(() => {
  cleanup();
  localStorage.removeItem('velmora.settings');
  localStorage.removeItem('velmora.presets');
});

describe('a preset carries image settings only', () => {
  it('an imported file keeps no run values, and choosing the preset changes none of the Studio’s', async () => {
    await open_page();
    const text = JSON.stringify({
      schema: 'velmora-presets',
      version: 1,
      presets: [{ name: 'Shared', config: { ...IMAGE_SETTINGS, ...RUN_VALUES } }],
    });
    await import_text(text);
    await waitFor(() => expect(stored('presets')).toHaveLength(1));
    const [imported] = stored('presets') as { name: string; config: Record<string, unknown> }[];
    expect(imported.config).toMatchObject(IMAGE_SETTINGS);
    for (const key of Object.keys(RUN_VALUES)) expect(imported.config).not.toHaveProperty(key);

    fireEvent.click(library_row('Shared'));
    expect(studio_state()).toEqual({ ...OWN_RUN, presetName: 'Shared', format: 'jpeg', height: 600 });
  });

  it('a file with a wrong-typed setting adds nothing and names the key', async () => {
    await open_page();
    const text = JSON.stringify({
      schema: 'velmora-presets',
      version: 1,
      presets: [{ name: 'Shared', config: { ...IMAGE_SETTINGS, stripMetadata: 'yes' } }],
    });
    await import_text(text);
    await waitFor(() => expect(screen.getByRole('alert').textContent).toMatch(/stripMetadata/));
    expect(stored('presets')).toBeNull();
  });

  it.each([
    ['the library', library_row],
    ['the sidebar', sidebar_entry],
  ])('a stored preset that still carries them, chosen in %s, changes only the image settings', async (_, entry) => {
    localStorage.setItem('velmora.presets', JSON.stringify([{ name: 'Old', config: { ...IMAGE_SETTINGS, ...RUN_VALUES } }]));
    await open_page();
    await waitFor(() => expect(library_row('Old')).toBeDefined());
    fireEvent.click(entry('Old'));
    expect(studio_state()).toEqual({ ...OWN_RUN, presetName: 'Old', format: 'jpeg', height: 600 });
  });
});
