// OperationsPanel: the "Pipeline" panel of the Studio rail. Numbered cards in operationOrder with
// their switches, summaries and main values, reordering by buttons and by dragging, the lossless
// card, and the dialog that adds or edits one operation.

import { ChevronDown, ChevronUp, GripVertical, Pencil, Plus, Trash2 } from 'lucide-react';
import { useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { nth, refocus_after_render } from '../controls/focus';
import { last_path_part } from '../controls/PreferenceFields';
import { QualitySlider } from '../controls/Sliders';
import { Toggle } from '../controls/Toggle';
import { translate } from '../i18n/language_store';
import { from_display_units, to_display_units } from '../preferences/preferences';
import type { StudioConfig } from './config';
import {
  card_field_value,
  card_summary,
  catalog_entry,
  lossless_patch,
  move_operation,
  opacity_from_percent,
  operation_on,
  quality_labels,
  remove_patch,
  switch_patch,
  target_bytes_from_kb,
} from './operations';
import { operation_icon } from './operation_icons';
import { NumberField } from './NumberField';
import { OperationPicker } from './OperationPicker';
import type { QueueItem } from './queue';

export interface OperationsPanelProps {
  config: StudioConfig;
  onChange: (patch: Partial<StudioConfig>) => void;
  busy: boolean;
  units: string;
  onSavePreset: () => void;
  onChooseWatermark: () => void;
  preview: { item: QueueItem; file: File | undefined } | null;
}

const CARD_FORMATS = ['webp', 'jpeg', 'png', 'tiff'] as const;
const ROTATIONS = [0, 90, 180, 270] as const;

function CardSettings(props: {
  id: string;
  config: StudioConfig;
  onChange: (patch: Partial<StudioConfig>) => void;
  busy: boolean;
  units: string;
  onChooseWatermark: () => void;
}) {
  const { id, config, onChange, busy, units, onChooseWatermark } = props;
  switch (id) {
    case 'resize':
      return (
        <div className="dimensions">
          {(['width', 'height'] as const).map((key) => (
            <NumberField
              key={key}
              label={translate(key === 'width' ? 'Szerokość' : 'Wysokość')}
              value={to_display_units(config[key], units)}
              unit={units}
              disabled={!config.resize}
              onChange={(text) => {
                const value = Number(text.trim());
                onChange({ [key]: from_display_units(Number.isFinite(value) ? value : 0, units) });
              }}
            />
          ))}
        </div>
      );
    case 'crop':
      return <p>{translate('Centralne kadrowanie do kwadratu.')}</p>;
    case 'convert': {
      const labels = quality_labels(config.format);
      return (
        <fieldset className="convert-settings" disabled={!config.convert}>
          <div className="format-options">
            {CARD_FORMATS.map((format) => (
              <button
                key={format}
                type="button"
                className={config.format === format ? 'chosen' : ''}
                aria-pressed={config.format === format}
                onClick={() => onChange({ format })}
              >
                {format.toUpperCase()}
              </button>
            ))}
          </div>
          {labels ? (
            <>
              <p className="quality-label">
                {translate(labels.quality)} <strong>{config.quality}%</strong>
              </p>
              <NumberField
                label={translate(labels.target)}
                value={config.targetBytes / 1024}
                onChange={(text) => onChange({ targetBytes: target_bytes_from_kb(text) })}
              />
              <QualitySlider
                label={labels.quality}
                value={config.quality}
                disabled={busy || !config.convert || config.losslessOptimize}
                onChange={(quality) => onChange({ quality })}
              />
              {config.format === 'webp' && (
                <p>
                  {translate(
                    'WebP: kompresja stratna w jakości {0}%, przy 100% bezstratna. Etapy działają w ustalonej kolejności.',
                    config.quality,
                  )}
                </p>
              )}
            </>
          ) : (
            <p>{translate('Kodowanie bezstratne. Etapy działają w ustalonej kolejności.')}</p>
          )}
        </fieldset>
      );
    }
    case 'rotate':
      return (
        <div className="format-options">
          {ROTATIONS.map((rotation) => (
            <button
              key={rotation}
              type="button"
              className={config.rotation === rotation ? 'chosen' : ''}
              aria-pressed={config.rotation === rotation}
              onClick={() => onChange({ rotation })}
            >
              {rotation}°
            </button>
          ))}
        </div>
      );
    case 'color':
      return (
        <div className="dimensions">
          <NumberField
            label={translate('Jasność')}
            value={config.brightness}
            onChange={(text) => onChange({ brightness: card_field_value('brightness', text) })}
          />
          <NumberField
            label={translate('Kontrast')}
            value={config.contrast}
            onChange={(text) => onChange({ contrast: card_field_value('contrast', text) })}
          />
        </div>
      );
    case 'sharpen':
      return (
        <NumberField
          label={translate('Siła (0–5)')}
          value={config.sharpen}
          onChange={(text) => onChange({ sharpen: card_field_value('sharpen', text) })}
        />
      );
    case 'watermark':
      return (
        <>
          <button type="button" className="secondary folder-field" title={config.watermarkPath} onClick={onChooseWatermark}>
            {config.watermarkPath === '' ? translate('Wybierz obraz znaku wodnego') : last_path_part(config.watermarkPath)}
          </button>
          <NumberField
            label={translate('Krycie (0–100%)')}
            value={Math.round(config.watermarkOpacity * 100)}
            onChange={(text) => onChange({ watermarkOpacity: opacity_from_percent(text) })}
          />
          <p>{translate('Prawy dolny róg · do ¼ wymiarów zdjęcia.')}</p>
        </>
      );
    default:
      return null;
  }
}

export function OperationsPanel(props: OperationsPanelProps) {
  const { config, onChange, busy, units, onSavePreset, onChooseWatermark, preview } = props;
  const [open, setOpen] = useState<ReadonlySet<string>>(() => new Set(['resize', 'crop', 'convert']));
  const [picker, setPicker] = useState<{ edit: string | null } | null>(null);
  const [drag, setDrag] = useState<{ id: string; target: string | null } | null>(null);
  const listRef = useRef<HTMLOListElement>(null);
  const addRef = useRef<HTMLButtonElement>(null);
  const order = config.operationOrder;
  const locked = busy || config.losslessOptimize;

  // A card's action button, found again after the list was drawn anew.
  const card_action = (id: string, action: string) =>
    listRef.current?.querySelector(`[data-operation-key="${id}"] [data-card-action="${action}"]`);
  // A card that moved keeps the focus on its button, or on the other one when it reached an end.
  const move = (id: string, from: number, to: number, action: 'up' | 'down') => {
    onChange({ operationOrder: move_operation(order, from, to) });
    refocus_after_render(
      () => card_action(id, action),
      () => card_action(id, action === 'up' ? 'down' : 'up'),
    );
  };
  // A removed card hands the focus to the same button of the card that takes its place, else of
  // the one before it, else to "Add operation".
  const remove = (id: string, index: number) => {
    onChange(remove_patch(id, config));
    const removeButton = (at: number) => () => nth('[data-card-action="remove"]', at, listRef.current);
    refocus_after_render(removeButton(index), removeButton(index - 1), () => addRef.current);
  };

  const toggle_open = (id: string) =>
    setOpen((current) => {
      const next = new Set(current);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  const switch_card = (id: string, on: boolean) => {
    if (id === 'watermark' && on) {
      onChooseWatermark();
      return;
    }
    onChange(switch_patch(id, on));
  };

  const card_under = (event: ReactPointerEvent): string | null => {
    const element = document.elementFromPoint(event.clientX, event.clientY);
    const card = element?.closest<HTMLElement>('[data-operation-key]');
    return card && listRef.current?.contains(card) ? (card.dataset.operationKey ?? null) : null;
  };

  const drag_handlers = (id: string) => ({
    onPointerDown: (event: ReactPointerEvent<HTMLSpanElement>) => {
      if (locked || event.button !== 0) return;
      event.preventDefault();
      event.currentTarget.setPointerCapture?.(event.pointerId);
      setDrag({ id, target: null });
    },
    onPointerMove: (event: ReactPointerEvent<HTMLSpanElement>) => {
      if (!drag || drag.id !== id) return;
      const target = card_under(event);
      if (target !== drag.target) setDrag({ id, target });
      const rail = event.currentTarget.closest('.studio-rail');
      if (rail) {
        const box = rail.getBoundingClientRect();
        if (event.clientY - box.top < 40) rail.scrollBy(0, -14);
        else if (box.bottom - event.clientY < 40) rail.scrollBy(0, 14);
      }
    },
    onPointerUp: (event: ReactPointerEvent<HTMLSpanElement>) => {
      if (!drag || drag.id !== id) return;
      event.currentTarget.releasePointerCapture?.(event.pointerId);
      const target = card_under(event) ?? drag.target;
      setDrag(null);
      if (target !== null && target !== id) onChange({ operationOrder: move_operation(order, order.indexOf(id), order.indexOf(target)) });
    },
    onPointerCancel: () => setDrag(null),
    onLostPointerCapture: () => setDrag((current) => (current && current.id === id ? null : current)),
  });

  return (
    <section className="panel operations">
      <div className="panel-heading">
        <h2>{translate('Pipeline')}</h2>
        <button type="button" className="text-button" disabled={busy} onClick={onSavePreset}>
          {translate('Zapisz jako preset')}
        </button>
      </div>
      <fieldset className="operation-list-frame" disabled={locked}>
        <ol className="operation-list" ref={listRef}>
          {order.map((id, index) => {
            const entry = catalog_entry(id);
            const name = entry ? translate(entry.name) : id;
            const expanded = open.has(id) && entry !== undefined && id !== 'ai';
            const dialogCard = id === 'ai' || id === 'watermark';
            const disclose = () => (dialogCard ? setPicker({ edit: id }) : toggle_open(id));
            const summary = card_summary(id, config, translate);
            const classes = ['operation', 'operation-card', `operation-${id}`, expanded ? 'expanded' : 'compact'].join(' ');
            return (
              <li
                key={id}
                className={classes}
                data-operation-key={id}
                data-reordering={drag?.id === id ? '' : undefined}
                data-drop-target={drag && drag.id !== id && drag.target === id ? '' : undefined}
              >
                <div className="operation-title">
                  <span className="operation-drag-handle" title={translate('Przesuń {0} w górę', name)} {...drag_handlers(id)}>
                    <GripVertical size={15} aria-hidden />
                  </span>
                  <span className="step">{String(index + 1).padStart(2, '0')}</span>
                  <button
                    type="button"
                    className="stage-disclosure"
                    aria-expanded={entry ? expanded : undefined}
                    onClick={entry ? disclose : undefined}
                  >
                    {operation_icon(id)}
                    <span>{name}</span>
                  </button>
                  {entry && (
                    <button type="button" className="stage-chevron" aria-label={translate('Ustawienia: {0}', name)} onClick={disclose}>
                      <ChevronDown size={15} aria-hidden />
                    </button>
                  )}
                  {entry && <Toggle label={name} checked={operation_on(id, config)} onChange={(on) => switch_card(id, on)} />}
                </div>
                {summary !== null && <p className="stage-summary">{summary}</p>}
                {expanded && (
                  <div className="operation-settings">
                    <CardSettings
                      id={id}
                      config={config}
                      onChange={onChange}
                      busy={busy}
                      units={units}
                      onChooseWatermark={onChooseWatermark}
                    />
                  </div>
                )}
                <div className="operation-actions">
                  <button
                    type="button"
                    className="text-button"
                    disabled={!entry}
                    aria-label={translate('Edytuj operację')}
                    title={translate('Edytuj operację')}
                    onClick={() => setPicker({ edit: id })}
                  >
                    <Pencil size={14} aria-hidden />
                  </button>
                  <button
                    type="button"
                    className="text-button"
                    disabled={index === 0}
                    data-card-action="up"
                    aria-label={translate('Przesuń {0} w górę', name)}
                    title={translate('Przesuń {0} w górę', name)}
                    onClick={() => move(id, index, index - 1, 'up')}
                  >
                    <ChevronUp size={14} aria-hidden />
                  </button>
                  <button
                    type="button"
                    className="text-button"
                    disabled={index === order.length - 1}
                    data-card-action="down"
                    aria-label={translate('Przesuń {0} w dół', name)}
                    title={translate('Przesuń {0} w dół', name)}
                    onClick={() => move(id, index, index + 1, 'down')}
                  >
                    <ChevronDown size={14} aria-hidden />
                  </button>
                  <button
                    type="button"
                    className="text-button"
                    data-card-action="remove"
                    aria-label={translate('Usuń etap {0}', name)}
                    title={translate('Usuń etap {0}', name)}
                    onClick={() => remove(id, index)}
                  >
                    <Trash2 size={14} aria-hidden />
                  </button>
                </div>
              </li>
            );
          })}
        </ol>
      </fieldset>
      <div className="operation-card optimization-card">
        <div className="optimization-title">
          <span className="step">{String(order.length + 1).padStart(2, '0')}</span>
          <strong>{translate('Optymalizacja')}</strong>
          <Toggle
            label={translate('Optymalizacja bezstratna PNG/JPEG')}
            checked={config.losslessOptimize}
            onChange={(on) => !busy && onChange(lossless_patch(on))}
          />
        </div>
        <p>{translate('Bezstratna optymalizacja PNG/JPEG')}</p>
        {config.losslessOptimize && (
          <>
            <p className="pipeline-mode">{translate('Optymalizacja bezstratna · format i wymiary bez zmian.')}</p>
            <div className="optimization-switch">
              <span>{translate('Usuń metadane')}</span>
              <Toggle
                label={translate('Usuń metadane')}
                checked={config.stripMetadata}
                onChange={(on) => !busy && onChange({ stripMetadata: on })}
              />
            </div>
            <p className="optimizer-note">{translate('JPEG usuwa także EXIF orientation i ICC.')}</p>
          </>
        )}
      </div>
      <button
        ref={addRef}
        type="button"
        className="add-operation secondary"
        disabled={locked}
        onClick={() => setPicker(picker ? null : { edit: null })}
      >
        <Plus size={16} aria-hidden />
        {translate('Dodaj operację')}
      </button>
      <p className="metadata-note">{translate('Standardowy eksport nie kopiuje EXIF. Metadane można zachować w trybie bezstratnym.')}</p>
      {picker && (
        <OperationPicker
          config={config}
          edit={picker.edit}
          preview={preview}
          onClose={() => setPicker(null)}
          onAdd={(id, patch) => {
            onChange(patch);
            setOpen((current) => new Set([...current, id]));
            setPicker(null);
          }}
        />
      )}
    </section>
  );
}
