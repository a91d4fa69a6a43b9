// OperationPicker: the dialog that adds an operation to the pipeline or edits one. It works on a
// copy of the configuration; nothing reaches the Studio before the primary button.

import { X } from 'lucide-react';
import { useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { open_dialog } from '../bridge/commands';
import { error_text, is_desktop_shell } from '../bridge/shell';
import { last_path_part } from '../controls/PreferenceFields';
import { ParameterSlider, QualitySlider } from '../controls/Sliders';
import { Toggle } from '../controls/Toggle';
import { translate } from '../i18n/language_store';
import type { StudioConfig } from './config';
import { Modal } from '../controls/Modal';
import { NumberField } from './NumberField';
import { OperationLivePreview } from './OperationLivePreview';
import {
  CATEGORIES,
  CROP_RATIOS,
  POSITION_GRID,
  catalog_entry,
  category_entries,
  matching_entries,
  picker_choose,
  picker_commit,
  picker_copy,
  picker_field_value,
  picker_patch,
  picker_reset,
  picker_start,
  picker_valid,
  quality_labels,
  target_bytes_from_kb,
  type CatalogId,
  type Category,
  type PickerField,
} from './operations';
import { operation_icon } from './operation_icons';
import type { QueueItem } from './queue';

const PICKER_FORMATS = ['jpeg', 'png', 'webp', 'tiff'] as const;
const FITS = ['contain', 'cover', 'stretch'] as const;
const INTERPOLATIONS = ['nearest', 'bilinear', 'bicubic', 'lanczos3'] as const;
const PICKER_TABS = [
  ['basic', 'Podstawowe'],
  ['advanced', 'Zaawansowane'],
] as const;
type PickerTab = (typeof PICKER_TABS)[number][0];

export interface OperationPickerProps {
  config: StudioConfig;
  edit: string | null;
  preview: { item: QueueItem; file: File | undefined } | null;
  onClose: () => void;
  onAdd: (id: CatalogId, patch: Partial<StudioConfig>) => void;
}

function Choices<T extends string | number>(props: {
  options: readonly T[];
  value: T;
  label?: (value: T) => string;
  onChange: (value: T) => void;
}) {
  const { options, value, label = String, onChange } = props;
  return (
    <div className="format-options">
      {options.map((option) => (
        <button
          key={String(option)}
          type="button"
          className={option === value ? 'chosen' : ''}
          aria-pressed={option === value}
          onClick={() => onChange(option)}
        >
          {label(option)}
        </button>
      ))}
    </div>
  );
}

export function OperationPicker(props: OperationPickerProps) {
  const { config, edit, preview, onClose, onAdd } = props;
  const searchField = useRef<HTMLInputElement>(null);
  const [chosen, setChosen] = useState<CatalogId>(() => picker_start(config.operationOrder, edit));
  const [copy, setCopy] = useState<StudioConfig>(() => picker_copy(config, edit));
  const [category, setCategory] = useState<Category>('Wszystkie operacje');
  const [search, setSearch] = useState('');
  const [tab, setTab] = useState<PickerTab>('basic');
  const tab_keys = (event: KeyboardEvent<HTMLDivElement>) => {
    const at = PICKER_TABS.findIndex(([id]) => id === tab);
    const moves: Record<string, number> = { ArrowRight: at + 1, ArrowDown: at + 1, ArrowLeft: at - 1, ArrowUp: at - 1, Home: 0, End: -1 };
    if (!(event.key in moves)) return;
    event.preventDefault();
    const [next] = PICKER_TABS[(moves[event.key] + PICKER_TABS.length) % PICKER_TABS.length];
    setTab(next);
    document.getElementById(`picker-tab-${next}`)?.focus();
  };
  const [error, setError] = useState<string | null>(null);
  useEffect(() => searchField.current?.focus(), []);

  const entry = catalog_entry(chosen) ?? catalog_entry('resize')!;
  const tiles = matching_entries(category, search, translate);
  const inPipeline = config.operationOrder.includes(chosen);
  const set = (patch: Partial<StudioConfig>) => setCopy((current) => ({ ...current, ...patch }));
  const field = (key: PickerField, label: string) => (
    <NumberField key={key} label={translate(label)} value={copy[key]} onChange={(text) => set({ [key]: picker_field_value(key, text) })} />
  );

  const choose_tile = (id: CatalogId) => {
    setChosen(id);
    setTab('basic');
    setError(null);
    setCopy((current) => picker_choose(current, id));
  };

  const choose_image = async (key: 'watermarkPath' | 'aiMarkerPath') => {
    setError(null);
    if (!is_desktop_shell()) return setError('Ta operacja wymaga aplikacji desktopowej.');
    try {
      const path = await open_dialog({
        multiple: false,
        title: translate(key === 'watermarkPath' ? 'Wybierz obraz znaku wodnego' : 'Wybierz własny obraz znacznika AI'),
        filters: [{ name: translate('Obraz'), extensions: ['png', 'jpg', 'jpeg', 'webp'] }],
      });
      if (typeof path === 'string') set({ [key]: path });
    } catch (failure) {
      setError(error_text(failure));
    }
  };

  const position = (xKey: 'cropX' | 'watermarkX' | 'aiX', yKey: 'cropY' | 'watermarkY' | 'aiY') => (
    <div className="position-grid" role="group" aria-label={translate('Pozycja')}>
      {POSITION_GRID.map(([x, y]) => {
        const marked = copy[xKey] === x && copy[yKey] === y;
        return (
          <button
            key={`${x}-${y}`}
            type="button"
            className={marked ? 'chosen' : ''}
            aria-pressed={marked}
            aria-label={`${translate('Pozycja')} ${x * 100}%, ${y * 100}%`}
            onClick={() => set({ [xKey]: x, [yKey]: y })}
          />
        );
      })}
    </div>
  );

  const mark_fields = (prefix: 'watermark' | 'ai') => {
    const opacity = prefix === 'ai' ? 'aiOpacity' : 'watermarkOpacity';
    const scale = prefix === 'ai' ? 'aiScale' : 'watermarkScale';
    return (
      <>
        {field(opacity, 'Krycie (0–1)')}
        <ParameterSlider
          label={translate('Krycie')}
          value={copy[opacity]}
          min={0}
          max={1}
          onChange={(value) => set({ [opacity]: value })}
        />
        {field(scale, 'Skala (0.01–1)')}
        <ParameterSlider label={translate('Skala')} value={copy[scale]} min={0.01} max={1} onChange={(value) => set({ [scale]: value })} />
        {prefix === 'ai' ? position('aiX', 'aiY') : position('watermarkX', 'watermarkY')}
      </>
    );
  };

  const basic = (): ReactNode => {
    switch (chosen) {
      case 'resize':
        return (
          <>
            <div className="picker-dimensions">
              {field('width', 'Szerokość')}
              {field('height', 'Wysokość')}
            </div>
            <span className="picker-label">{translate('Tryb dopasowania')}</span>
            <Choices options={FITS} value={copy.resizeFit as (typeof FITS)[number]} onChange={(resizeFit) => set({ resizeFit })} />
            <div className="picker-switch">
              <span>{translate('Pozwól na powiększanie')}</span>
              <Toggle
                label={translate('Pozwól na powiększanie')}
                checked={copy.allowUpscale}
                onChange={(allowUpscale) => set({ allowUpscale })}
              />
            </div>
          </>
        );
      case 'crop':
        return (
          <>
            <span className="picker-label">{translate('Proporcje')}</span>
            <div className="format-options">
              {CROP_RATIOS.map(([label, ratio]) => (
                <button
                  key={label}
                  type="button"
                  className={copy.cropRatio === ratio ? 'chosen' : ''}
                  aria-pressed={copy.cropRatio === ratio}
                  onClick={() => set({ cropRatio: ratio })}
                >
                  {label}
                </button>
              ))}
            </div>
          </>
        );
      case 'rotate':
        return (
          <>
            <Choices
              options={[0, 90, 180, 270] as const}
              value={copy.rotation as 0 | 90 | 180 | 270}
              label={(r) => `${r}°`}
              onChange={(rotation) => set({ rotation })}
            />
            <div className="picker-switch">
              <span>{translate('Odbicie poziome')}</span>
              <Toggle
                label={translate('Odbicie poziome')}
                checked={copy.flipHorizontal}
                onChange={(flipHorizontal) => set({ flipHorizontal })}
              />
            </div>
            <div className="picker-switch">
              <span>{translate('Odbicie pionowe')}</span>
              <Toggle label={translate('Odbicie pionowe')} checked={copy.flipVertical} onChange={(flipVertical) => set({ flipVertical })} />
            </div>
          </>
        );
      case 'convert': {
        const labels = quality_labels(copy.format);
        return (
          <>
            <Choices
              options={PICKER_FORMATS}
              value={copy.format as (typeof PICKER_FORMATS)[number]}
              label={(f) => f.toUpperCase()}
              onChange={(format) => set({ format })}
            />
            {labels ? (
              <>
                <span className="picker-label">
                  {translate(labels.quality)} · {copy.quality}%
                </span>
                <QualitySlider label={labels.quality} value={copy.quality} onChange={(quality) => set({ quality })} />
                <NumberField
                  label={translate(labels.target)}
                  value={copy.targetBytes / 1024}
                  onChange={(text) => set({ targetBytes: target_bytes_from_kb(text) })}
                />
                {copy.format === 'webp' && (
                  <p>{translate('WebP: kompresja stratna w jakości {0}%, przy 100% bezstratna.', copy.quality)}</p>
                )}
              </>
            ) : (
              <p>{translate('Bezstratnie')}</p>
            )}
          </>
        );
      }
      case 'color':
        return (
          <>
            {field('brightness', 'Jasność')}
            {field('contrast', 'Kontrast')}
          </>
        );
      case 'sharpen':
        return field('sharpen', 'Siła (0–5)');
      case 'watermark':
        return (
          <>
            <button
              type="button"
              className="secondary folder-field"
              title={copy.watermarkPath}
              onClick={() => void choose_image('watermarkPath')}
            >
              {copy.watermarkPath === '' ? translate('Wybierz obraz znaku wodnego') : last_path_part(copy.watermarkPath)}
            </button>
            {mark_fields('watermark')}
          </>
        );
      case 'ai':
        return (
          <>
            <div className="ai-marker-image-actions">
              <button
                type="button"
                className="secondary folder-field"
                title={copy.aiMarkerPath}
                onClick={() => void choose_image('aiMarkerPath')}
              >
                {copy.aiMarkerPath === '' ? translate('Wybierz własny obraz znacznika AI') : last_path_part(copy.aiMarkerPath)}
              </button>
              {copy.aiMarkerPath !== '' && (
                <button type="button" className="text-button" onClick={() => set({ aiMarkerPath: '' })}>
                  {translate('Przywróć domyślny znacznik')}
                </button>
              )}
            </div>
            {mark_fields('ai')}
          </>
        );
    }
  };

  const advanced = (): ReactNode => {
    switch (chosen) {
      case 'resize':
        return (
          <>
            <span className="picker-label">{translate('Interpolacja')}</span>
            <Choices
              options={INTERPOLATIONS}
              value={copy.interpolation as (typeof INTERPOLATIONS)[number]}
              onChange={(interpolation) => set({ interpolation })}
            />
          </>
        );
      case 'crop':
        return (
          <>
            {field('cropRatio', 'Własne proporcje')}
            {position('cropX', 'cropY')}
          </>
        );
      case 'color':
        return (
          <>
            {field('gamma', 'Gamma')}
            {field('saturation', 'Nasycenie')}
            {field('exposure', 'Ekspozycja (EV)')}
          </>
        );
      case 'sharpen':
        return field('sharpenThreshold', 'Próg (0–255)');
      case 'watermark':
        return (
          <>
            {field('watermarkX', 'Pozycja X (0–1)')}
            {field('watermarkY', 'Pozycja Y (0–1)')}
          </>
        );
      case 'ai':
        return (
          <>
            {field('aiX', 'Pozycja X (0–1)')}
            {field('aiY', 'Pozycja Y (0–1)')}
          </>
        );
      default:
        return null;
    }
  };

  const shown = { ...copy, ...picker_patch(chosen, copy) };

  return (
    <Modal
      className="operation-picker"
      backdropClassName="preview-backdrop operation-picker-backdrop"
      labelledBy="picker-title"
      backdropCloses="click"
      onClose={onClose}
    >
      <header className="picker-heading">
        <div>
          <h2 id="picker-title">{translate(edit !== null ? 'Edytuj operację' : 'Dodaj operację do pipeline’u')}</h2>
          <p>{translate('Wybierz transformację do swojego procesu.')}</p>
        </div>
        <button type="button" className="text-button" aria-label={translate('Zamknij')} onClick={onClose}>
          <X size={18} aria-hidden />
        </button>
      </header>
      <input
        ref={searchField}
        className="picker-search"
        type="search"
        aria-label={translate('Szukaj operacji')}
        placeholder={translate('Szukaj operacji…')}
        value={search}
        onChange={(event) => setSearch(event.target.value)}
      />
      <div className="picker-body">
        <nav className="picker-categories" aria-label={translate('Kategorie operacji')}>
          {CATEGORIES.map((name) => (
            <button
              key={name}
              type="button"
              className={category === name ? 'chosen' : ''}
              aria-pressed={category === name}
              onClick={() => setCategory(name)}
            >
              <span>{translate(name)}</span>
              <small>{category_entries(name).length}</small>
            </button>
          ))}
        </nav>
        <div className="picker-center">
          <div className="picker-grid">
            {tiles.map((tile) => {
              const classes = [
                'picker-tile',
                config.operationOrder.includes(tile.id) ? 'in-pipeline' : '',
                tile.id === chosen ? 'selected' : '',
              ]
                .filter(Boolean)
                .join(' ');
              return (
                <button
                  key={tile.id}
                  type="button"
                  className={classes}
                  aria-pressed={tile.id === chosen}
                  onClick={() => choose_tile(tile.id)}
                >
                  {operation_icon(tile.id, 20)}
                  <strong>{translate(tile.name)}</strong>
                  <small>{translate(tile.description)}</small>
                </button>
              );
            })}
            {tiles.length === 0 && <p className="picker-empty">{translate('Nie znaleziono operacji.')}</p>}
          </div>
          <div className="picker-visualization">
            <OperationLivePreview
              source={preview}
              operation={chosen}
              config={shown}
              onPosition={(x, y) => set(chosen === 'ai' ? { aiX: x, aiY: y } : { watermarkX: x, watermarkY: y })}
            />
          </div>
        </div>
        <div className="picker-settings">
          <div className="picker-operation-title">
            {operation_icon(entry.id, 20)}
            <div>
              <strong>{translate(entry.name)}</strong>
              <small>{translate(entry.description)}</small>
            </div>
          </div>
          <div className="picker-settings-heading">
            <h3>{translate('Ustawienia')}</h3>
            <button type="button" className="text-button" onClick={() => setCopy(picker_reset(config))}>
              {translate('Resetuj')}
            </button>
          </div>
          {/* One tab stop: the arrows, Home and End choose the tab and move the focus with it. */}
          <div className="picker-tabs" role="tablist" aria-label={translate('Ustawienia')} onKeyDown={tab_keys}>
            {PICKER_TABS.map(([id, label]) => (
              <button
                key={id}
                id={`picker-tab-${id}`}
                type="button"
                role="tab"
                aria-selected={tab === id}
                aria-controls="picker-tab-panel"
                tabIndex={tab === id ? 0 : -1}
                className={tab === id ? 'chosen' : ''}
                onClick={() => setTab(id)}
              >
                {translate(label)}
              </button>
            ))}
          </div>
          <div className="picker-fields" id="picker-tab-panel" role="tabpanel" aria-labelledby={`picker-tab-${tab}`}>
            {tab === 'basic' ? basic() : advanced()}
          </div>
          {error !== null && (
            <p className="picker-error" role="alert">
              {translate(error)}
            </p>
          )}
        </div>
      </div>
      <footer className="picker-actions">
        <button type="button" className="secondary" onClick={onClose}>
          {translate('Anuluj')}
        </button>
        <button
          type="button"
          className="primary"
          disabled={!picker_valid(chosen, copy)}
          onClick={() => onAdd(chosen, picker_commit(chosen, copy, config))}
        >
          {translate(inPipeline ? 'Zapisz zmiany' : 'Dodaj do pipeline’u')}
        </button>
      </footer>
    </Modal>
  );
}
