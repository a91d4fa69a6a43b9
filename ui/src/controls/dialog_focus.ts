// useDialogFocus and cycle_tab: the focus rules of the page's modal dialogs (see Modal).

import { useLayoutEffect, type RefObject } from 'react';

const FOCUSABLE = 'button, input, select, textarea, a[href], [tabindex="0"]';

/** The enabled, visible controls of a dialog, in document order. */
export function focusable_within(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (element) => !(element as HTMLButtonElement).disabled && element.closest('[hidden]') === null,
  );
}

const is_open = (key: unknown) => key !== null && key !== undefined && key !== false;

/**
 * While `key` is not null: remembers the element that had the focus before the dialog opened (or
 * the `opener` given), moves the focus into the dialog once `ready` holds (to the `initial` control,
 * else its first one, unless a control of the dialog already took it), and gives the focus back
 * when the key changes to null or the dialog goes away. Layout effects, so that the opener is read
 * before any effect of the dialog's own fields moves the focus.
 */
export function useDialogFocus(
  root: RefObject<HTMLElement | null>,
  key: unknown,
  ready = true,
  { initial, opener }: { initial?: string; opener?: RefObject<HTMLElement | null> } = {},
): void {
  useLayoutEffect(() => {
    if (!is_open(key)) return;
    const before = opener?.current ?? (document.activeElement as HTMLElement | null);
    return () => before?.focus?.();
  }, [key, opener]);
  useLayoutEffect(() => {
    const element = root.current;
    if (!is_open(key) || !ready || !element || element.contains(document.activeElement)) return;
    const named = initial ? element.querySelector<HTMLElement>(initial) : null;
    (named ?? focusable_within(element)[0])?.focus();
  }, [root, key, ready, initial]);
}

/** Tab from the last control goes to the first, Shift+Tab from the first to the last. */
export function cycle_tab(event: { key: string; shiftKey: boolean; preventDefault(): void }, root: HTMLElement | null): void {
  if (event.key !== 'Tab' || !root) return;
  const items = focusable_within(root);
  if (items.length === 0) return;
  const first = items[0];
  const last = items[items.length - 1];
  const active = document.activeElement;
  if (event.shiftKey && active === first) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && active === last) {
    event.preventDefault();
    first.focus();
  }
}
