// The sidebar's tooltips: drawn by the page beside the sidebar, level with the entry under the
// pointer, and never in the way of a click (the desktop's own tooltip popups sat over the next
// entry and took the click meant for it). An element of the sidebar names its tooltip in data-tip.

import { useCallback, useEffect, useRef, useState, type PointerEvent } from 'react';

/** How long the pointer rests on an entry before its tooltip shows, as with the desktop's own. */
export const TOOLTIP_DELAY_MS = 500;
/** The gap between the sidebar's right edge and the tooltip. */
const GAP_PX = 8;

export interface SidebarTip {
  text: string;
  left: number;
  top: number;
}

/** Where the tooltip of `target` stands: beside `sidebar`, its middle level with the target's. */
export function tip_place(sidebar: DOMRect, target: DOMRect, text: string): SidebarTip {
  return { text, left: sidebar.right + GAP_PX, top: target.top + target.height / 2 };
}

function tip_target(event: { target: EventTarget | null }): HTMLElement | null {
  const element = event.target instanceof Element ? event.target.closest('[data-tip]') : null;
  return element instanceof HTMLElement && element.dataset.tip ? element : null;
}

/** The handlers for the sidebar element, and the tooltip to draw. */
export function useSidebarTooltip() {
  const [tip, setTip] = useState<SidebarTip | null>(null);
  const timer = useRef<number | undefined>(undefined);
  const over = useRef<HTMLElement | null>(null);

  const hide = useCallback(() => {
    window.clearTimeout(timer.current);
    over.current = null;
    setTip(null);
  }, []);

  const onPointerOver = useCallback(
    (event: PointerEvent<HTMLElement>) => {
      const target = tip_target(event);
      if (target === over.current) return;
      hide();
      if (!target) return;
      over.current = target;
      const sidebar = event.currentTarget;
      timer.current = window.setTimeout(() => {
        const text = target.dataset.tip;
        if (over.current !== target || !text || !target.isConnected) return;
        setTip(tip_place(sidebar.getBoundingClientRect(), target.getBoundingClientRect(), text));
      }, TOOLTIP_DELAY_MS);
    },
    [hide],
  );

  useEffect(() => {
    if (!tip) return undefined;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') hide();
    };
    // A scroll of the sidebar or the page moves the entry away from its tooltip.
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('scroll', hide, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('scroll', hide, true);
    };
  }, [tip, hide]);

  useEffect(() => () => window.clearTimeout(timer.current), []);

  return { tip, handlers: { onPointerOver, onPointerLeave: hide, onPointerDown: hide } };
}

export function SidebarTooltipView({ tip }: { tip: SidebarTip | null }) {
  if (!tip) return null;
  return (
    <div className="sidebar-tooltip" role="tooltip" style={{ left: tip.left, top: tip.top }}>
      {tip.text}
    </div>
  );
}
