// ConflictDialog: the prompt after a file-name conflict, for the first listed path.

import { Files, X } from 'lucide-react';
import { last_path_part } from '../controls/PreferenceFields';
import { translate } from '../i18n/language_store';
import type { ConflictAnswer } from './documents';
import { Modal } from '../controls/Modal';

export function ConflictDialog(props: { path: string; busy: boolean; onResolve: (answer: ConflictAnswer) => void }) {
  const { path, busy, onResolve } = props;
  // During a run the buttons wait disabled; the focus comes once they can be used.
  return (
    <Modal className="conflict-dialog" labelledBy="conflict-title" focusReady={!busy} closable={!busy} onClose={() => onResolve('skip')}>
      <button type="button" className="conflict-close" aria-label={translate('Zamknij')} disabled={busy} onClick={() => onResolve('skip')}>
        <X size={16} aria-hidden />
      </button>
      <Files size={26} aria-hidden />
      <h2 id="conflict-title">{translate('Konflikt nazw')}</h2>
      <p className="conflict-file">
        <strong>{last_path_part(path)}</strong>
      </p>
      <p>{translate('Plik wynikowy już istnieje. Wybierz sposób kontynuowania.')}</p>
      <div className="conflict-actions">
        <button type="button" className="secondary" disabled={busy} onClick={() => onResolve('skip')}>
          {translate('Pomiń')}
        </button>
        <button type="button" className="secondary" disabled={busy} onClick={() => onResolve('overwrite')}>
          {translate('Zastąp')}
        </button>
        <button type="button" className="primary" disabled={busy} onClick={() => onResolve('suffix')}>
          {translate('Dodaj sufiks')}
        </button>
      </div>
    </Modal>
  );
}
