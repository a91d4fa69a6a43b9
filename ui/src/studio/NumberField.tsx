// A text field for one number: it shows the stored value, and while the user types it keeps the
// typed text so that "-" or "12." can be entered on the way to a number.

import { useState } from 'react';

export function NumberField(props: {
  label: string;
  value: number;
  onChange: (text: string) => void;
  disabled?: boolean;
  className?: string;
  unit?: string;
}) {
  const { label, value, onChange, disabled = false, className, unit } = props;
  const [draft, setDraft] = useState<string | null>(null);
  return (
    <label className={className ?? 'number-field'}>
      <span>{label}</span>
      <span className="number-field-input">
        <input
          type="text"
          inputMode="decimal"
          aria-label={label}
          value={draft ?? String(value)}
          disabled={disabled}
          onFocus={() => setDraft(String(value))}
          onBlur={() => setDraft(null)}
          onChange={(event) => {
            setDraft(event.target.value);
            onChange(event.target.value);
          }}
        />
        {unit && <small>{unit}</small>}
      </span>
    </label>
  );
}
