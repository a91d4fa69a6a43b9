// The Studio grid: the files column (queue, then the comparison while it is shown) and the rail
// (operations editor, then export panel).

import { memo, useMemo, useRef } from 'react';
import { useLanguage } from '../i18n/language_store';
import type { StudioConfig } from './config';
import { ComparePanel } from './ComparePanel';
import { ExportPanel, type ExportPanelProps } from './ExportPanel';
import { OperationsPanel, type OperationsPanelProps } from './OperationsPanel';
import { QueuePanel } from './QueuePanel';
import { useEstimates } from './use_estimates';
import type { Studio } from './use_studio';

// The rail draws again only when what it shows or the language changes: a job's results change
// the queue several times a second and nothing of the rail.
const OperationsRail = memo(function OperationsRail(props: OperationsPanelProps) {
  useLanguage();
  return <OperationsPanel {...props} />;
});
const ExportRail = memo(function ExportRail(props: ExportPanelProps) {
  useLanguage();
  return <ExportPanel {...props} />;
});

export function StudioView({ studio, hidden, units }: { studio: Studio; hidden: boolean; units: string }) {
  const { config } = studio.studio;
  const estimates = useEstimates(studio.index, studio.browser_files, studio.files_version, config, studio.busy);
  const focused = studio.focused;
  const focusedFile = focused ? studio.browser_files.get(focused.path) : undefined;
  const preview = useMemo(() => (focused ? { item: focused, file: focusedFile } : null), [focused, focusedFile]);
  // The rail's handlers, the same for every drawing; each calls the Studio of the latest one.
  const latest = useRef(studio);
  latest.current = studio;
  const rail = useMemo(
    () => ({
      apply: (patch: Partial<StudioConfig>) => latest.current.apply(patch as Record<string, unknown>),
      save_preset: () => latest.current.open_preset_dialog(),
      choose_watermark: () => void latest.current.choose_watermark(),
      choose_output: () => void latest.current.choose_output_folder(),
      set_overwrite: (overwrite: boolean) => latest.current.set_overwrite(overwrite),
      set_delete_original: (deleteOriginal: boolean) => latest.current.set_delete_original(deleteOriginal),
    }),
    [],
  );
  return (
    <div className="studio-grid" hidden={hidden}>
      <div className="studio-files">
        <QueuePanel studio={studio} estimates={estimates} />
        {studio.list.compare && studio.queue.length > 0 && (
          <ComparePanel
            item={focused}
            file={preview?.file}
            config={config}
            busy={studio.busy}
            onDetails={() => focused && studio.open_preview(focused)}
          />
        )}
      </div>
      <aside className="studio-rail">
        <OperationsRail
          config={config}
          onChange={rail.apply}
          busy={studio.busy}
          units={units}
          onSavePreset={rail.save_preset}
          onChooseWatermark={rail.choose_watermark}
          preview={preview}
        />
        <ExportRail
          config={config}
          onChange={rail.apply}
          busy={studio.busy}
          output={studio.studio.output}
          onChooseOutput={rail.choose_output}
          overwrite={studio.studio.overwrite}
          onOverwrite={rail.set_overwrite}
          deleteOriginal={studio.studio.deleteOriginal}
          onDeleteOriginal={rail.set_delete_original}
        />
      </aside>
    </div>
  );
}
