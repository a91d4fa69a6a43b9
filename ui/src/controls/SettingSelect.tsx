// SettingSelect: a drop-down of [value, label] options whose labels are source texts.

import { ChevronDown } from 'lucide-react';
import { useEffect, useId, useLayoutEffect, useRef, useState, type FocusEvent, type KeyboardEvent } from 'react';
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
  const valueId = useId();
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

  // The browser moves the focus to the page's body when a focused control becomes disabled (a
  // save in progress); the trigger takes it back once enabled, unless it went somewhere else.
  const focusHeld = useRef(false);
  const disabledNow = useRef(disabled);
  useLayoutEffect(() => {
    disabledNow.current = disabled;
  }, [disabled]);
  useEffect(() => {
    const active = document.activeElement;
    if (!disabled && focusHeld.current && (active === null || active === document.body)) trigger.current?.focus();
  }, [disabled]);

  const close = () => {
    setOpen(false);
    trigger.current?.focus();
  };

  // Arrow keys open the list on its chosen option and move among the options; Home and End go to
  // the ends. The option buttons answer Enter and Space themselves.
  const list = useRef<HTMLDivElement>(null);
  const [focusChosen, setFocusChosen] = useState(false);
  useEffect(() => {
    if (!open || !focusChosen || !list.current) return;
    setFocusChosen(false);
    const items = [...list.current.querySelectorAll<HTMLButtonElement>('[role=option]')];
    (items.find((item) => item.getAttribute('aria-selected') === 'true') ?? items[0])?.focus();
  }, [open, focusChosen]);
  const keys = (event: KeyboardEvent<HTMLDivElement>) => {
    // Shift+Tab from an option goes back to the trigger, and the list closes as on Escape (Tab
    // leaves the control, which closes it below: the options are not tab stops of their own).
    const back = event.key === 'Tab' && event.shiftKey && list.current?.contains(document.activeElement);
    if (open && (event.key === 'Escape' || back)) {
      event.preventDefault();
      close();
      return;
    }
    const arrow = event.key === 'ArrowDown' || event.key === 'ArrowUp';
    if (disabled || (!arrow && !(open && (event.key === 'Home' || event.key === 'End')))) return;
    event.preventDefault();
    if (!open) {
      setOpen(true);
      setFocusChosen(true);
      return;
    }
    const items = [...(list.current?.querySelectorAll<HTMLButtonElement>('[role=option]') ?? [])];
    if (items.length === 0) return;
    const at = items.indexOf(document.activeElement as HTMLButtonElement);
    const next =
      event.key === 'Home'
        ? 0
        : event.key === 'End'
          ? items.length - 1
          : at < 0
            ? 0
            : Math.min(items.length - 1, Math.max(0, at + (event.key === 'ArrowDown' ? 1 : -1)));
    items[next].focus();
  };

  // The focus leaving the control (Tab, or a click on another control) closes the list.
  const left = (event: FocusEvent<HTMLDivElement>) => {
    if (open && event.relatedTarget instanceof Node && !root.current?.contains(event.relatedTarget)) setOpen(false);
  };

  return (
    <div className="setting-select" ref={root} onKeyDown={keys} onBlur={left}>
      {/* The trigger is named by its label; the value it shows is its description. */}
      <button
        ref={trigger}
        type="button"
        aria-label={label}
        aria-describedby={valueId}
        aria-haspopup="listbox"
        aria-expanded={open}
        disabled={disabled}
        onFocus={() => (focusHeld.current = true)}
        onBlur={(event) => {
          if (event.relatedTarget !== null || !disabledNow.current) focusHeld.current = false;
        }}
        onClick={() => !disabled && setOpen(!open)}
      >
        <span id={valueId}>{current ? show(current) : value}</span>
        <ChevronDown size={15} aria-hidden />
      </button>
      {open && (
        <div ref={list} role="listbox" aria-label={label}>
          {options.map((option) => (
            <button
              key={option[0]}
              type="button"
              role="option"
              tabIndex={-1}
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
