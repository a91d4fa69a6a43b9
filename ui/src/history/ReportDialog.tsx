// ReportDialog: one job's report with its editable name and notes, its pipeline actions and files.

import { Play, Save, X } from 'lucide-react';
import type { RefObject } from 'react';
import type { PipelineDocument } from '../bridge/pipeline';
import type { JobReport, ReportFile } from '../bridge/records';
import { Modal } from '../controls/Modal';
import { useRowWindow } from '../controls/use_row_window';
import { translate } from '../i18n/language_store';
import { format_history_size } from './format';
import { status_label } from './records';

export interface ReportDialogProps {
  report: JobReport;
  title: string;
  notes: string;
  error: string;
  busy: boolean;
  working: boolean;
  draftPipeline: PipelineDocument;
  onTitle: (text: string) => void;
  onNotes: (text: string) => void;
  onClose: () => void;
  /** Saves the edited texts with the given pipeline document. */
  onSave: (pipeline: Record<string, unknown>) => void;
  onLoad: () => void;
  onRerun: () => void;
  onExport: () => void;
  /** Where the focus goes back when the dialog was opened from a menu that is gone. */
  opener?: RefObject<HTMLElement | null>;
}

/** The small third line of a file: its error, its outputs, its output, else its source path. */
export function file_detail(file: ReportFile): string {
  const result = file.result;
  if (result?.error) return result.error;
  if (result?.outputs && result.outputs.length > 0) return result.outputs.join(' · ');
  if (result?.output) return result.output;
  return file.original.path;
}

export function ReportDialog(props: ReportDialogProps) {
  const { report, busy, working } = props;
  const readOnly = busy || working || report.status === 'running';
  // A job of thousands of files: only the files in view are drawn.
  const files = useRowWindow<HTMLUListElement>(report.files.length);

  return (
    <Modal
      className="history-detail"
      backdropClassName="preview-backdrop history-detail-backdrop"
      labelledBy="history-detail-title"
      focusKey={report.jobId}
      closable={!working}
      opener={props.opener}
      onClose={props.onClose}
    >
      <button type="button" className="history-detail-close text-button" aria-label={translate('Zamknij')} onClick={props.onClose}>
        <X size={17} aria-hidden />
      </button>
      {props.error && (
        <p className="history-error" role="alert">
          {props.error}
        </p>
      )}
      <h2 id="history-detail-title">
        {translate('Raport #')}
        {report.jobId}
      </h2>
      <label>
        <span>{translate('Nazwa')}</span>
        <input
          type="text"
          maxLength={500}
          value={props.title}
          disabled={readOnly}
          onChange={(event) => props.onTitle(event.target.value)}
        />
      </label>
      <label>
        <span>{translate('Notatki')}</span>
        <textarea
          maxLength={20000}
          rows={4}
          value={props.notes}
          disabled={readOnly}
          onChange={(event) => props.onNotes(event.target.value)}
        />
      </label>
      <div className="history-detail-buttons">
        <button type="button" className="primary" disabled={readOnly} onClick={() => props.onSave(report.pipeline)}>
          <Save size={15} aria-hidden />
          {translate('Zapisz zmiany')}
        </button>
        <button type="button" className="secondary" disabled={busy || working} onClick={props.onLoad}>
          {translate('Wczytaj pipeline do Studio')}
        </button>
        <button
          type="button"
          className="secondary"
          disabled={readOnly || report.status !== 'draft'}
          onClick={() => props.onSave(props.draftPipeline)}
        >
          {translate('Zapisz aktualny pipeline w szkicu')}
        </button>
        <button type="button" className="secondary" disabled={readOnly} onClick={props.onRerun}>
          <Play size={15} aria-hidden />
          {translate('Uruchom ponownie')}
        </button>
        <button type="button" className="secondary" onClick={props.onExport}>
          JSON
        </button>
      </div>
      {report.error && <p role="alert">{report.error}</p>}
      <ul ref={files.ref} className="history-detail-files" style={files.style}>
        {report.files.slice(files.first, files.last).map((file, offset) => (
          <li
            key={`${file.original.path}-${files.first + offset}`}
            data-row={files.first + offset}
            aria-setsize={report.files.length}
            aria-posinset={files.first + offset + 1}
          >
            <strong>{file.original.name}</strong>
            <span>
              {translate(status_label(file.status))} · {format_history_size(file.original.size)} →{' '}
              {file.result?.output ? format_history_size(file.result.size ?? 0) : '—'}
            </span>
            <small>{file_detail(file)}</small>
          </li>
        ))}
      </ul>
    </Modal>
  );
}
