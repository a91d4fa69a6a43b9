// ConfirmDialog: asks before the whole history is cleared or one job is deleted.

import { useRef } from 'react';
import { cycle_tab, useDialogFocus, useEscape } from '../controls/dialog_focus';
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
}) {
  const root = useRef<HTMLElement>(null);
  useDialogFocus(root, props.confirmation);
  useEscape(!props.working, props.onCancel);
  return (
    <div className="preview-backdrop history-confirm-backdrop">
      <section
        ref={root}
        className="history-confirm"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="history-confirm-title"
        onKeyDown={(event) => cycle_tab(event, root.current)}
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
      </section>
    </div>
  );
}
