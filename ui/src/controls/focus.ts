// Where the keyboard focus goes when an action takes away the control that had it: a removed or
// disabled control leaves the focus on the page's body, and the next Tab would start again from
// the top, so the action hands it to the nearest sensible control instead.

type Candidate = (() => Element | null | undefined) | Element | null | undefined;

/** Whether the page has lost its focus: to the body, or onto a control that went away or is disabled. */
export function focus_lost(): boolean {
  const active = document.activeElement;
  if (active === null || active === document.body || active === document.documentElement) return true;
  return !active.isConnected || (active as HTMLButtonElement).disabled === true || active.closest('fieldset:disabled') !== null;
}

/** A control that can take the focus now: in the page, shown and enabled. */
export function usable(element: Element | null | undefined): element is HTMLElement {
  if (!(element instanceof HTMLElement) || !element.isConnected || element.getClientRects().length === 0) return false;
  if ((element as HTMLButtonElement).disabled === true || element.closest('fieldset:disabled, [hidden]') !== null) return false;
  return element.tabIndex >= 0;
}

/** Focuses the first usable candidate; true when one took the focus. */
export function focus_first(...candidates: Candidate[]): boolean {
  for (const candidate of candidates) {
    const element = typeof candidate === 'function' ? candidate() : candidate;
    if (usable(element)) {
      element.focus();
      return true;
    }
  }
  return false;
}

/** A refocus asked for by one action: its candidates and the task (turn) that asked. */
type Refocus = { candidates: Candidate[]; turn: number };

let turn = 0;
let turnOpen = false;
let waiting: Refocus[] = [];

/** The number of the task running now: the effects of one render share it. */
function current_turn(): number {
  if (!turnOpen) {
    turnOpen = true;
    turn++;
    queueMicrotask(() => {
      turnOpen = false;
    });
  }
  return turn;
}

/**
 * Once the change being made has been drawn, gives the focus to the first usable candidate if the
 * page lost it meanwhile; a focus that the user moved elsewhere stays where it is. Two frames: a
 * change made after an answer arrived is drawn in a task of its own, before the second.
 *
 * A later action that asks before an earlier one's frames have come (a key pressed right after a
 * switch of view) knows better where the focus belongs: the earlier one waits for it, and its
 * candidates come after the later one's.
 */
export function refocus_after_render(...candidates: Candidate[]): void {
  const request: Refocus = { candidates, turn: current_turn() };
  waiting.push(request);
  requestAnimationFrame(() =>
    requestAnimationFrame(() => {
      // Answered with an earlier request of its turn, or waiting for a later one.
      if (!waiting.includes(request) || waiting[waiting.length - 1].turn !== request.turn) return;
      const order = [...waiting].sort((a, b) => b.turn - a.turn);
      waiting = [];
      for (const { candidates: each } of order) {
        if (!focus_lost()) return;
        focus_first(...each);
      }
    }),
  );
}

const CONTROLS = 'button, input, select, textarea, summary, a[href], [tabindex]';

/** The first control inside `root` that can take the focus now. */
export function first_usable(root: ParentNode | null | undefined): HTMLElement | undefined {
  return root ? [...root.querySelectorAll(CONTROLS)].find(usable) : undefined;
}

/** The last control before `element` in the page's order that can take the focus now. */
export function control_before(element: Element | null | undefined): HTMLElement | undefined {
  if (!element) return undefined;
  let found: HTMLElement | undefined;
  for (const control of document.querySelectorAll(CONTROLS)) {
    if (control === element || element.compareDocumentPosition(control) & Node.DOCUMENT_POSITION_FOLLOWING) break;
    if (!element.contains(control) && usable(control)) found = control;
  }
  return found;
}

/** The `index`-th element matching `selector` inside `root` (or the document), if there is one. */
export function nth(selector: string, index: number, root: ParentNode | null = document): Element | undefined {
  if (index < 0 || !root) return undefined;
  return root.querySelectorAll(selector)[index];
}
