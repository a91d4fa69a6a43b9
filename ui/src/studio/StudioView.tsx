// The Studio grid: the files column (queue, then the comparison while it is shown) and the rail
// (operations editor, then export panel).

import type { StudioConfig } from './config';
import { ComparePanel } from './ComparePanel';
import { ExportPanel } from './ExportPanel';
import { OperationsPanel } from './OperationsPanel';
import { QueuePanel } from './QueuePanel';
import { useEstimates } from './use_estimates';
import type { Studio } from './use_studio';

export function StudioView({ studio, hidden, units }: { studio: Studio; hidden: boolean; units: string }) {
  const { config } = studio.studio;
  const estimates = useEstimates(studio.index, studio.browser_files, studio.files_version, config, studio.busy);
  const focused = studio.focused;
  const preview = focused ? { item: focused, file: studio.browser_files.get(focused.path) } : null;
  const apply = (patch: Partial<StudioConfig>) => studio.apply(patch as Record<string, unknown>);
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
        <OperationsPanel
          config={config}
          onChange={apply}
          busy={studio.busy}
          units={units}
          onSavePreset={studio.open_preset_dialog}
          onChooseWatermark={() => void studio.choose_watermark()}
          preview={preview}
        />
        <ExportPanel
          config={config}
          onChange={apply}
          busy={studio.busy}
          output={studio.studio.output}
          onChooseOutput={() => void studio.choose_output_folder()}
          overwrite={studio.studio.overwrite}
          onOverwrite={studio.set_overwrite}
          deleteOriginal={studio.studio.deleteOriginal}
          onDeleteOriginal={studio.set_delete_original}
        />
      </aside>
    </div>
  );
}
