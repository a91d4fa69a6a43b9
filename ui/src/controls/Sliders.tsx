// QualitySlider (encoder quality 1–100) and ParameterSlider (a stepped real value), both controlled.

import { useRef, type KeyboardEvent, type PointerEvent } from 'react';
import { translate } from '../i18n/language_store';
import { parameter_from_x, parameter_key, percent, quality_from_x, quality_key } from './slider_math';

interface StripProps {
  className: string;
  label: string;
  min: number;
  max: number;
  value: number;
  disabled?: boolean;
  focusOnPress: boolean;
  fromX: (x: number, left: number, width: number) => number;
  fromKey: (key: string) => number | null;
  onChange: (value: number) => void;
}

function SliderStrip(props: StripProps) {
  const { className, label, min, max, value, disabled = false, focusOnPress, fromX, fromKey, onChange } = props;
  const ref = useRef<HTMLDivElement>(null);
  const at = `${percent(value, min, max)}%`;

  const set_from = (event: PointerEvent<HTMLDivElement>) => {
    const box = event.currentTarget.getBoundingClientRect();
    onChange(fromX(event.clientX, box.left, box.width || 1));
  };

  return (
    <div
      ref={ref}
      className={className}
      role="slider"
      aria-label={label}
      aria-valuemin={min}
      aria-valuemax={max}
      aria-valuenow={value}
      aria-disabled={disabled}
      tabIndex={disabled ? -1 : 0}
      draggable={false}
      onDragStart={(event) => event.preventDefault()}
      onPointerDown={(event) => {
        if (disabled) return;
        event.preventDefault();
        event.stopPropagation();
        event.currentTarget.setPointerCapture?.(event.pointerId);
        if (focusOnPress) ref.current?.focus();
        set_from(event);
      }}
      onPointerMove={(event) => {
        if (!disabled && event.currentTarget.hasPointerCapture?.(event.pointerId)) set_from(event);
      }}
      onPointerUp={(event) => event.currentTarget.releasePointerCapture?.(event.pointerId)}
      onPointerCancel={(event) => event.currentTarget.releasePointerCapture?.(event.pointerId)}
      onKeyDown={(event: KeyboardEvent<HTMLDivElement>) => {
        if (disabled) return;
        const next = fromKey(event.key);
        if (next === null) return;
        event.preventDefault();
        onChange(next);
      }}
    >
      <div className="slider-track" />
      <div className="slider-fill" style={{ width: at }} />
      <div className="slider-thumb" style={{ left: at }} />
    </div>
  );
}

export function QualitySlider({
  value,
  onChange,
  disabled = false,
  label,
}: {
  value: number;
  onChange: (v: number) => void;
  disabled?: boolean;
  /** A source text of the table. */
  label: string;
}) {
  return (
    <SliderStrip
      className="quality-slider"
      label={translate(label)}
      min={1}
      max={100}
      value={value}
      disabled={disabled}
      focusOnPress
      fromX={quality_from_x}
      fromKey={(key) => quality_key(value, key)}
      onChange={onChange}
    />
  );
}

export function ParameterSlider(props: {
  label: string;
  value: number;
  min: number;
  max: number;
  step?: number;
  onChange: (v: number) => void;
}) {
  const { label, value, min, max, step = 0.01, onChange } = props;
  return (
    <SliderStrip
      className="quality-slider parameter-slider"
      label={label}
      min={min}
      max={max}
      value={value}
      focusOnPress={false}
      fromX={(x, left, width) => parameter_from_x(x, left, width, min, max, step)}
      fromKey={(key) => parameter_key(value, key, min, max, step)}
      onChange={onChange}
    />
  );
}
