// The value arithmetic of the two sliders: pointer position and keys to values.

export function clamp(value: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, value));
}

/** Quality from a pointer x inside a strip starting at left with the given width. */
export function quality_from_x(x: number, left: number, width: number): number {
  return clamp(Math.round(1 + ((x - left) / width) * 99), 1, 100);
}

/** The new quality for a key, or null for keys the slider leaves alone. */
export function quality_key(value: number, key: string): number | null {
  const moves: Record<string, number> = { ArrowLeft: -1, ArrowDown: -1, ArrowRight: 1, ArrowUp: 1, PageDown: -10, PageUp: 10 };
  if (key in moves) return clamp(value + moves[key], 1, 100);
  if (key === 'Home') return 1;
  if (key === 'End') return 100;
  return null;
}

/** Snaps to the step grid counted from zero, then clamps. */
export function snap(raw: number, min: number, max: number, step: number): number {
  const snapped = Math.round(raw / step) * step;
  // Clean the binary noise of the multiplication (0.07 * 100 and the like).
  return clamp(Number(snapped.toFixed(10)), min, max);
}

export function parameter_from_x(x: number, left: number, width: number, min: number, max: number, step: number): number {
  return snap(min + ((x - left) / width) * (max - min), min, max, step);
}

export function parameter_key(value: number, key: string, min: number, max: number, step: number): number | null {
  if (key === 'ArrowLeft' || key === 'ArrowDown') return snap(value - step, min, max, step);
  if (key === 'ArrowRight' || key === 'ArrowUp') return snap(value + step, min, max, step);
  if (key === 'Home') return snap(min, min, max, step);
  if (key === 'End') return snap(max, min, max, step);
  return null;
}

export function percent(value: number, min: number, max: number): number {
  return max === min ? 0 : ((value - min) / (max - min)) * 100;
}
