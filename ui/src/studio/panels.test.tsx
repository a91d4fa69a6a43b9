import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { check_library_name } from '../presets/PresetLibrarySection';
import { check_new_preset } from '../presets/SavedPresetsPanel';
import { apply_config, default_studio_config, type StudioConfig } from './config';
import { ConflictDialog } from './ConflictDialog';
import { ExportPanel } from './ExportPanel';
import { OperationPicker } from './OperationPicker';
import { OperationsPanel } from './OperationsPanel';

afterEach(cleanup);

/** Disabled by itself or by a disabled fieldset around it. */
const disabled = (element: Element) => element.matches(':disabled');

/** The panel around a live configuration: every change is applied and drawn again. */
function operations(start: Partial<StudioConfig> = {}, busy = false) {
  let config = apply_config(default_studio_config(), start);
  const patches: Partial<StudioConfig>[] = [];
  const onChooseWatermark = vi.fn();
  const draw = () => (
    <OperationsPanel
      config={config}
      busy={busy}
      units="px"
      onSavePreset={() => {}}
      onChooseWatermark={onChooseWatermark}
      preview={null}
      onChange={(patch) => {
        patches.push(patch);
        config = apply_config(config, patch);
        view.rerender(draw());
      }}
    />
  );
  const view = render(draw());
  return { config: () => config, patches, onChooseWatermark };
}

describe('OperationsPanel', () => {
  it('numbers the cards, disables the first up and the last down button', () => {
    operations();
    expect([...document.querySelectorAll('.operation-list .step')].map((e) => e.textContent)).toEqual(['01', '02', '03']);
    expect(document.querySelector('.optimization-card .step')?.textContent).toBe('04');
    expect(disabled(screen.getByRole('button', { name: 'Przesuń Zmień rozmiar w górę' }))).toBe(true);
    expect(disabled(screen.getByRole('button', { name: 'Przesuń Konwertuj i kompresuj w dół' }))).toBe(true);
    expect(disabled(screen.getByRole('button', { name: 'Przesuń Kadrowanie w górę' }))).toBe(false);
  });

  it('moves, switches and removes through one patch each', () => {
    const panel = operations();
    fireEvent.click(screen.getByRole('button', { name: 'Przesuń Kadrowanie w górę' }));
    expect(panel.config().operationOrder).toEqual(['crop', 'resize', 'convert']);
    fireEvent.click(screen.getByRole('switch', { name: 'Kadrowanie' }));
    expect(panel.config().crop).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Usuń etap Konwertuj i kompresuj' }));
    expect(panel.config()).toMatchObject({ convert: false, operationOrder: ['crop', 'resize'] });
    expect(panel.patches).toHaveLength(3);
  });

  it('reads the card fields by their rules: letters give 0, 12.6 gives 13, the target field stores bytes', () => {
    const panel = operations({ operationOrder: ['color', 'convert'], brightness: 5, format: 'jpeg' });
    fireEvent.click(screen.getByRole('button', { name: 'Ustawienia: Jasność i kontrast' }));
    const brightness = screen.getByRole('textbox', { name: 'Jasność' });
    fireEvent.change(brightness, { target: { value: 'abc' } });
    expect(panel.config().brightness).toBe(0);
    fireEvent.change(brightness, { target: { value: '12.6' } });
    expect(panel.config().brightness).toBe(13);
    fireEvent.change(screen.getByRole('textbox', { name: 'Docelowy rozmiar JPEG (KB, 0 = bez limitu)' }), { target: { value: '0.1' } });
    expect(panel.config().targetBytes).toBe(102);
  });

  it('switching the watermark on opens the file dialog instead of changing anything', () => {
    const panel = operations({ operationOrder: ['watermark'] });
    fireEvent.click(screen.getByRole('switch', { name: 'Znak wodny' }));
    expect(panel.onChooseWatermark).toHaveBeenCalledOnce();
    expect(panel.patches).toEqual([]);
  });

  it('lossless mode locks the cards and "Dodaj operację", and switching it off restores nothing', () => {
    const panel = operations({ rotation: 90, operationOrder: ['resize', 'rotate'] });
    fireEvent.click(screen.getByRole('switch', { name: 'Optymalizacja bezstratna PNG/JPEG' }));
    expect(panel.config()).toMatchObject({ losslessOptimize: true, rotation: 0, resize: false, convert: false });
    expect(disabled(screen.getByRole('switch', { name: 'Obrót' }))).toBe(true);
    expect(disabled(screen.getByRole('button', { name: 'Dodaj operację' }))).toBe(true);
    fireEvent.click(screen.getByRole('switch', { name: 'Usuń metadane' }));
    expect(panel.config().stripMetadata).toBe(true);
    fireEvent.click(screen.getByRole('switch', { name: 'Optymalizacja bezstratna PNG/JPEG' }));
    expect(panel.config()).toMatchObject({ losslessOptimize: false, rotation: 0, resize: false });
  });

  it('while busy the lossless switches do nothing', () => {
    const panel = operations({}, true);
    fireEvent.click(screen.getByRole('switch', { name: 'Optymalizacja bezstratna PNG/JPEG' }));
    expect(panel.patches).toEqual([]);
  });

  it('a card outside the catalog shows its id without a switch and can be removed alone', () => {
    const panel = operations({ operationOrder: ['flip', 'resize'], rotation: 180 });
    const card = document.querySelector<HTMLElement>('[data-operation-key="flip"]')!;
    expect(within(card).getByText('flip')).toBeTruthy();
    expect(within(card).queryByRole('switch')).toBeNull();
    fireEvent.click(within(card).getByRole('button', { name: 'Usuń etap flip' }));
    expect(panel.patches).toEqual([{ operationOrder: ['resize'] }]);
  });

  it('"Dodaj operację" opens the dialog on the first missing operation and adds it with its patch', () => {
    const panel = operations();
    fireEvent.click(screen.getByRole('button', { name: 'Dodaj operację' }));
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).getByRole('heading', { level: 2 }).textContent).toBe('Dodaj operację do pipeline’u');
    fireEvent.click(within(dialog).getByRole('button', { name: '270°' }));
    fireEvent.click(within(dialog).getByRole('switch', { name: 'Odbicie pionowe' }));
    fireEvent.click(within(dialog).getByRole('button', { name: 'Dodaj do pipeline’u' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(panel.patches).toEqual([
      { rotation: 270, flipHorizontal: false, flipVertical: true, operationOrder: ['resize', 'crop', 'convert', 'rotate'] },
    ]);
    expect(document.querySelector('.operation-rotate')?.classList.contains('expanded')).toBe(true);
  });

  it('the dialog sends nothing on Escape, and its primary button waits for a valid copy', () => {
    const panel = operations();
    fireEvent.click(screen.getByRole('button', { name: 'Dodaj operację' }));
    fireEvent.click(document.querySelector('.picker-tile:last-child')!);
    expect(document.querySelector('.picker-tile.selected strong')?.textContent).toBe('Znak wodny');
    expect(disabled(screen.getByRole('button', { name: 'Dodaj do pipeline’u' }))).toBe(true);
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(panel.patches).toEqual([]);
  });
});

// The engine takes a quality and a target size for JPEG and WebP; PNG and TIFF are written lossless.
const QUALITY_CONTROLS = [
  ['jpeg', 'Jakość JPEG', 'Docelowy rozmiar JPEG (KB, 0 = bez limitu)'],
  ['webp', 'Jakość WebP', 'Docelowy rozmiar WebP (KB, 0 = bez limitu)'],
  ['png', null, null],
  ['tiff', null, null],
] as const;

/** No quality slider and no target field of any format in the document. */
function expect_no_quality_controls() {
  expect(screen.queryAllByRole('slider').filter((e) => /Jakość/.test(e.getAttribute('aria-label') ?? ''))).toEqual([]);
  expect(screen.queryByRole('textbox', { name: /Docelowy rozmiar/ })).toBeNull();
}

describe('quality and target size by format', () => {
  it.each(QUALITY_CONTROLS)('the convert card for %s', (format, quality, target) => {
    const panel = operations({ format, quality: 70, targetBytes: 0 });
    if (quality === null || target === null) {
      expect_no_quality_controls();
      expect(screen.getByText('Kodowanie bezstratne. Etapy działają w ustalonej kolejności.')).toBeTruthy();
      return;
    }
    fireEvent.keyDown(screen.getByRole('slider', { name: quality }), { key: 'PageDown' });
    fireEvent.change(screen.getByRole('textbox', { name: target }), { target: { value: '40' } });
    expect(panel.config()).toMatchObject({ format, quality: 60, targetBytes: 40 * 1024 });
    expect(document.querySelector('.quality-label')?.textContent).toBe(`${quality} 60%`);
    const hint = screen.queryByText('WebP: kompresja stratna w jakości 60%, przy 100% bezstratna. Etapy działają w ustalonej kolejności.');
    expect(hint !== null).toBe(format === 'webp');
  });

  it('the card follows a change of format: JPEG to WebP relabels, WebP to PNG removes the controls', () => {
    operations({ format: 'jpeg' });
    fireEvent.click(within(document.querySelector('.convert-settings')!).getByRole('button', { name: 'WEBP' }));
    expect(screen.getByRole('slider', { name: 'Jakość WebP' })).toBeTruthy();
    expect(screen.queryByRole('slider', { name: 'Jakość JPEG' })).toBeNull();
    fireEvent.click(within(document.querySelector('.convert-settings')!).getByRole('button', { name: 'PNG' }));
    expect_no_quality_controls();
  });

  /** The picker editing the convert step; returns the patch its commit button sends. */
  function picker(start: Partial<StudioConfig>) {
    const onAdd = vi.fn();
    const config = apply_config(default_studio_config(), start);
    render(<OperationPicker config={config} edit="convert" preview={null} onClose={() => {}} onAdd={onAdd} />);
    const commit = () => {
      fireEvent.click(screen.getByRole('button', { name: 'Zapisz zmiany' }));
      return onAdd.mock.lastCall?.[1] as Partial<StudioConfig>;
    };
    return commit;
  }

  it.each(QUALITY_CONTROLS)('the picker for %s', (format, quality, target) => {
    const commit = picker({ format, quality: 70, targetBytes: 8192 });
    if (quality === null || target === null) {
      expect_no_quality_controls();
      expect(commit()).toMatchObject({ format, targetBytes: 0 });
      return;
    }
    fireEvent.keyDown(screen.getByRole('slider', { name: quality }), { key: 'ArrowRight' });
    fireEvent.change(screen.getByRole('textbox', { name: target }), { target: { value: '25' } });
    expect(commit()).toMatchObject({ convert: true, format, quality: 71, targetBytes: 25 * 1024 });
  });

  it('the picker drops a WebP target when the format is switched to PNG before the commit', () => {
    const commit = picker({ format: 'webp', targetBytes: 8192 });
    expect((screen.getByRole('textbox', { name: 'Docelowy rozmiar WebP (KB, 0 = bez limitu)' }) as HTMLInputElement).value).toBe('8');
    fireEvent.click(screen.getByRole('button', { name: 'PNG' }));
    expect_no_quality_controls();
    expect(commit()).toMatchObject({ format: 'png', targetBytes: 0 });
  });
});

describe('ConflictDialog', () => {
  it('Escape skips unless a retry runs; the file name is the last part of the path', () => {
    const resolve = vi.fn();
    const view = render(<ConflictDialog path={'C:\\out\\photo.png'} busy={false} onResolve={resolve} />);
    expect(screen.getByText('photo.png')).toBeTruthy();
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    expect(resolve).toHaveBeenLastCalledWith('skip');
    view.rerender(<ConflictDialog path="/a/b.png" busy onResolve={resolve} />);
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    expect(resolve).toHaveBeenCalledTimes(1);
    expect(disabled(screen.getByRole('button', { name: 'Dodaj sufiks' }))).toBe(true);
  });
});

describe('ExportPanel', () => {
  it('overwrite disables the template but keeps it; an empty folder reads "Obok zdjęć / optimized"', () => {
    const config = apply_config(default_studio_config(), { filename: '{name}_x' });
    render(
      <ExportPanel
        config={config}
        onChange={() => {}}
        busy={false}
        output=""
        onChooseOutput={() => {}}
        overwrite
        onOverwrite={() => {}}
        deleteOriginal
        onDeleteOriginal={() => {}}
      />,
    );
    const template = screen.getByRole('textbox');
    expect(disabled(template)).toBe(true);
    expect((template as HTMLInputElement).value).toBe('{name}_x');
    expect(screen.getByRole('button', { name: 'Obok zdjęć / optimized' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Opcje eksportu' }));
    expect(screen.getByText('Po poprawnym zapisie wyników oryginały zostaną usunięte.')).toBeTruthy();
  });

  it('while a job runs every control is disabled', () => {
    render(
      <ExportPanel
        config={default_studio_config()}
        onChange={() => {}}
        busy
        output="/out"
        onChooseOutput={() => {}}
        overwrite={false}
        onOverwrite={() => {}}
        deleteOriginal={false}
        onDeleteOriginal={() => {}}
      />,
    );
    const controls = [...document.querySelectorAll('.export-panel button, .export-panel input')];
    expect(controls.length).toBeGreaterThan(2);
    expect(controls.every(disabled)).toBe(true);
  });
});

describe('preset name checks', () => {
  const config = default_studio_config();
  const saved = [{ name: 'Blog', config }];

  it.each([
    ['   ', [], 'Podaj nazwę presetu.'],
    [' blog ', ['Blog'], 'Preset o tej nazwie już istnieje.'],
    ['Bl\u043eg', ['Blog'], 'Preset o tej nazwie już istnieje.'],
    ['Blog\u202e', [], 'Nazwa presetu zawiera niewidoczne lub sterujące znaki.'],
    ['Bl\u200bog', [], 'Nazwa presetu zawiera niewidoczne lub sterujące znaki.'],
    // The built-in names are taken as in the library's form and an import.
    ['Web Optimized', [], 'Preset o tej nazwie już istnieje.'],
    [' Zdjęcia do bloga ', [], null],
  ])('the save dialog: "%s" with saved %j', (name, names, error) => {
    const result = check_new_preset(name, config, names);
    if (error) expect(result).toEqual({ error });
    else expect(result).toEqual({ record: { name: name.trim(), config } });
  });

  it('the save dialog refuses a configuration outside the ranges', () => {
    expect(check_new_preset('X', { ...config, rotation: 45 }, [])).toEqual({ error: 'Ustaw prawidłowe parametry pipeline’u.' });
  });

  it.each([
    [' Nowy ', null, 'Nowy'],
    ['', null, null],
    ['x'.repeat(81), null, null],
    ['print', null, null],
    ['Pr\u0456nt', null, null],
    ['Impression', null, null],
    ['Nowy\u0007', null, null],
    ['BLOG', null, null],
    ['BLOG', 'Blog', 'BLOG'],
  ])('the library: "%s" (renaming %s) gives %s', (name, editing, expected) => {
    expect(check_library_name(name, editing, saved)).toBe(expected);
  });
});
