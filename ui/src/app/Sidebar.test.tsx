import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Sidebar } from './Sidebar';
import { TOOLTIP_DELAY_MS } from './SidebarTooltip';

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function sidebar(collapsed = false) {
  const onShow = vi.fn();
  const view = render(
    <Sidebar
      view="studio"
      collapsed={collapsed}
      busy={false}
      onToggle={() => {}}
      onShow={onShow}
      onQuickPreset={() => {}}
      onCustomPresets={() => {}}
      onMaker={() => {}}
      savedPresets={
        <button type="button" className="sidebar-preset-name" data-tip="A very long preset name">
          <span className="sidebar-label">A very long…</span>
        </button>
      }
    />,
  );
  const aside = view.container.querySelector('aside') as HTMLElement;
  // The sidebar at the left of the window, 244 pixels wide; each entry 36 pixels high.
  aside.getBoundingClientRect = () => new DOMRect(0, 0, 244, 900);
  aside.querySelectorAll('button').forEach((button, index) => {
    button.getBoundingClientRect = () => new DOMRect(14, 100 + index * 36, 216, 36);
  });
  return { aside, onShow };
}

const entry = (name: string) => screen.getByRole('button', { name });

describe('the sidebar tooltips', () => {
  it('stand beside the sidebar, level with the entry, after the pointer rested on it', () => {
    const { aside } = sidebar();
    const studio = entry('Studio');
    fireEvent.pointerOver(studio);
    act(() => void vi.advanceTimersByTime(TOOLTIP_DELAY_MS - 10));
    expect(screen.queryByRole('tooltip')).toBeNull();
    act(() => void vi.advanceTimersByTime(10));
    const tip = screen.getByRole('tooltip');
    expect(tip.textContent).toBe('Studio');
    const box = studio.getBoundingClientRect();
    expect(tip.style.left).toBe('252px'); // right of the sidebar's 244 pixels, never over an entry
    expect(tip.style.top).toBe(`${box.top + box.height / 2}px`);
    expect(aside.contains(tip)).toBe(true);
  });

  it('go at a press, when the pointer leaves, and move on with it to the next entry', () => {
    const { aside, onShow } = sidebar();
    fireEvent.pointerOver(entry('Studio'));
    act(() => void vi.advanceTimersByTime(TOOLTIP_DELAY_MS));
    // The pointer arrives on "Historia" and clicks at once: the click is its, and no tip shows.
    fireEvent.pointerOver(entry('Historia'));
    expect(screen.queryByRole('tooltip')).toBeNull();
    fireEvent.pointerDown(entry('Historia'));
    fireEvent.click(entry('Historia'));
    expect(onShow).toHaveBeenCalledWith('results');
    act(() => void vi.advanceTimersByTime(TOOLTIP_DELAY_MS));
    expect(screen.queryByRole('tooltip')).toBeNull();
    // A saved preset's whole name; then the pointer leaves the sidebar.
    fireEvent.pointerOver(screen.getByText('A very long…'));
    act(() => void vi.advanceTimersByTime(TOOLTIP_DELAY_MS));
    expect(screen.getByRole('tooltip').textContent).toBe('A very long preset name');
    fireEvent.pointerLeave(aside);
    expect(screen.queryByRole('tooltip')).toBeNull();
  });

  it('leave no title behind, so that the desktop shows no popup of its own; collapsed entries keep their names', () => {
    const { aside } = sidebar(true);
    expect(aside.querySelectorAll('[title]')).toHaveLength(0);
    for (const name of ['Studio', 'Historia', 'Ustawienia', 'O aplikacji', 'Rozwiń menu']) expect(entry(name)).toBeTruthy();
    fireEvent.pointerOver(entry('Ustawienia'));
    act(() => void vi.advanceTimersByTime(TOOLTIP_DELAY_MS));
    expect(screen.getByRole('tooltip').textContent).toBe('Ustawienia');
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByRole('tooltip')).toBeNull();
  });
});
