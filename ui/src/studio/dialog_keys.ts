// The key handler of the Studio's modal dialogs: Escape closes (and travels no further), Tab and
// Shift+Tab stay inside.

import type { KeyboardEvent } from 'react';
import { cycle_tab } from '../controls/dialog_focus';

export function dialog_keydown(event: KeyboardEvent<HTMLElement>, root: HTMLElement | null, onEscape: () => void): void {
  if (event.key === 'Escape') {
    event.preventDefault();
    event.stopPropagation();
    onEscape();
  } else {
    cycle_tab(event, root);
  }
}
