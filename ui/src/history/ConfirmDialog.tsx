// ConfirmDialog: asks before the whole history is cleared or one job is deleted.

import type { RefObject } from 'react';
import { Modal } from '../controls/Modal';
import { translate } from '../i18n/language_store';

/** None, the whole history, or one job id. */
export type Confirmation = null | 'all' | number;

export function ConfirmDialog(props: {
  confirmation: 'all' | number;
  error: string;
  busy: boolean;
  working: boolean;
  onCancel: () => void;
  onConfirm: () => void;
  /** Where the focus goes back when the dialog was opened from a menu that is gone. */
  opener?: RefObject<HTMLElement | null>;
}) {
  return (
    <Modal
      className="history-confirm"
      backdropClassName="preview-backdrop history-confirm-backdrop"
      role="alertdialog"
      labelledBy="history-confirm-title"
      focusKey={props.confirmation}
      closable={!props.working}
      opener={props.opener}
      onClose={props.onCancel}
    >
      {props.error && (
        <p className="history-error" role="alert">
          {props.error}
        </p>
      )}
      <h2 id="history-confirm-title">{translate(props.confirmation === 'all' ? 'Wyczyścić historię?' : 'Usunąć sesję z historii?')}</h2>
      <p>{translate('Wyczyszczenie historii nie usuwa zdjęć ani plików wynikowych.')}</p>
      <div>
        <button type="button" className="secondary" onClick={props.onCancel}>
          {translate('Anuluj')}
        </button>
        <button type="button" className="primary history-danger" disabled={props.busy || props.working} onClick={props.onConfirm}>
          {translate('Usuń')}
        </button>
      </div>
    </Modal>
  );
}
