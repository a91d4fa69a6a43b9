// Page start: the language is read and the translation pattern built when the modules load; the
// appearance to show first is put on the root before anything paints; the native context menu is
// cancelled everywhere; then the root view is mounted.

import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { AppShell } from './app/AppShell';
import { apply_shown_appearance } from './controls/theme';
import './styles/index.css';

apply_shown_appearance();

document.addEventListener('contextmenu', (event) => event.preventDefault(), { capture: true });

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <AppShell />
    </StrictMode>,
  );
}
