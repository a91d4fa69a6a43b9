// SettingSelect: a drop-down of [value, label] options whose labels are source texts.

import { ChevronDown } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { translate } from '../i18n/language_store';

/** A value and its source-text label; a third element true shows the label exactly as given. */
export type SelectOption = readonly [value: string, label: string, raw?: boolean];

export function SettingSelect(props: {
  label: string;
  value: string;
  options: readonly SelectOption[];
  onChange: (value: string) => void;
  disabled?: boolean;
}) {
  const { label, value, options, onChange, disabled = false } = props;
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const trigger = useRef<HTMLButtonElement>(null);
  const show = (option: SelectOption) => (option[2] ? option[1] : translate(option[1]));
  const current = options.find(([v]) => v === value);

  useEffect(() => {
    if (!open) return;
    const press = (event: PointerEvent) => {
      if (root.current && !root.current.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener('pointerdown', press, true);
    return () => document.removeEventListener('pointerdown', press, true);
  }, [open]);

  const close = () => {
    setOpen(false);
    trigger.current?.focus();
  };

  return (
    <div
      className="setting-select"
      ref={root}
      onKeyDown={(event) => {
        if (open && event.key === 'Escape') {
          event.preventDefault();
          close();
        }
      }}
    >
      <button
        ref={trigger}
        type="button"
        aria-label={label}
        aria-haspopup="listbox"
        aria-expanded={open}
        disabled={disabled}
        onClick={() => !disabled && setOpen(!open)}
      >
        <span>{current ? show(current) : value}</span>
        <ChevronDown size={15} aria-hidden />
      </button>
      {open && (
        <div role="listbox" aria-label={label}>
          {options.map((option) => (
            <button
              key={option[0]}
              type="button"
              role="option"
              aria-selected={option[0] === value}
              onClick={() => {
                onChange(option[0]);
                close();
              }}
            >
              {show(option)}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
