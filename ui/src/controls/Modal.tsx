// Modal: the frame of every modal dialog of the page, with one keyboard and focus rule. Escape
// pressed anywhere closes the topmost open dialog (unless it cannot close now; a control inside
// that handles Escape itself and stops it keeps it), Tab and Shift+Tab stay inside, the focus moves
// into the dialog on opening and back to the opener on closing.

import { useEffect, useRef, type ReactNode, type RefObject } from 'react';
import { cycle_tab, useDialogFocus } from './dialog_focus';
import { first_usable, refocus_after_render } from './focus';

/** The open dialogs, oldest first: only the last one answers Escape. */
const open_dialogs: object[] = [];

export interface ModalProps {
  /** Class of the dialog itself; the backdrop's class is `backdropClassName`. */
  className: string;
  backdropClassName?: string;
  labelledBy: string;
  role?: 'dialog' | 'alertdialog';
  onClose: () => void;
  /** False while the dialog must stay open (a save or a run in progress): Escape does nothing. */
  closable?: boolean;
  /** A press on the backdrop closes too: on its click, or already when the button goes down. */
  backdropCloses?: 'click' | 'press';
  /** A change counts as a new opening for the focus rule. */
  focusKey?: unknown;
  /** The focus moves in once this holds (controls that wait disabled). */
  focusReady?: boolean;
  /** The control that takes the focus on opening, else the first one. */
  initialFocus?: string;
  /** Where the focus goes back, else to the element that had it before the opening. */
  opener?: RefObject<HTMLElement | null>;
  children: ReactNode;
}

export function Modal(props: ModalProps) {
  const { onClose, closable = true, backdropCloses, opener, initialFocus } = props;
  const root = useRef<HTMLElement>(null);
  useDialogFocus(root, props.focusKey ?? true, props.focusReady ?? true, { initial: initialFocus, opener });

  // A control of the dialog that a save disabled or a change took away leaves the focus with the
  // one that had it last, else the dialog's first, once one can take it.
  const lastInside = useRef<HTMLElement | null>(null);
  useEffect(() => refocus_after_render(lastInside.current, () => first_usable(root.current)));

  const latest = useRef({ onClose, closable });
  latest.current = { onClose, closable };
  useEffect(() => {
    const token = {};
    open_dialogs.push(token);
    const key = (event: KeyboardEvent) => {
      if (event.key !== 'Escape' || open_dialogs[open_dialogs.length - 1] !== token) return;
      event.preventDefault();
      if (latest.current.closable) latest.current.onClose();
    };
    document.addEventListener('keydown', key);
    return () => {
      document.removeEventListener('keydown', key);
      open_dialogs.splice(open_dialogs.indexOf(token), 1);
    };
  }, []);

  const close_on = (kind: 'click' | 'press') => (event: { target: EventTarget; currentTarget: EventTarget }) => {
    if (backdropCloses === kind && event.target === event.currentTarget) onClose();
  };

  return (
    <div className={props.backdropClassName ?? 'preview-backdrop'} onClick={close_on('click')} onMouseDown={close_on('press')}>
      <section
        ref={root}
        className={props.className}
        role={props.role ?? 'dialog'}
        aria-modal="true"
        aria-labelledby={props.labelledBy}
        onKeyDown={(event) => cycle_tab(event, root.current)}
        onFocus={(event) => (lastInside.current = event.target)}
      >
        {props.children}
      </section>
    </div>
  );
}
