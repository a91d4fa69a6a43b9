import { describe, expect, it } from 'vitest';
import { apply_config, default_studio_config, type StudioConfig } from './config';
import {
  CATEGORIES,
  POSITION_GRID,
  card_field_value,
  card_summary,
  category_entries,
  lossless_patch,
  matching_entries,
  move_operation,
  opacity_from_percent,
  operation_on,
  picker_choose,
  picker_commit,
  picker_copy,
  picker_field_value,
  picker_reset,
  picker_start,
  picker_valid,
  remove_patch,
  switch_patch,
  target_bytes_from_kb,
  toggle_output_format,
} from './operations';

const base = default_studio_config();
const with_ = (patch: Partial<StudioConfig>) => apply_config(base, patch);
const plain = (text: string, ...values: (string | number)[]) => text.replace(/\{(\d)\}/g, (_, i: string) => String(values[Number(i)]));

describe('switching operations', () => {
  it('switching color on with everything neutral gives brightness 5; off resets all five values', () => {
    const on = with_(switch_patch('color', true));
    expect(on).toMatchObject({ brightness: 5, contrast: 0, gamma: 1, saturation: 0, exposure: 0 });
    expect(operation_on('color', on)).toBe(true);
    const off = apply_config(with_({ brightness: 20, contrast: 3, gamma: 2, saturation: 9, exposure: 1 }), switch_patch('color', false));
    expect(off).toMatchObject({ brightness: 0, contrast: 0, gamma: 1, saturation: 0, exposure: 0 });
    expect(operation_on('color', off)).toBe(false);
  });

  it('switching rotate on gives 90° and clears both flips, whatever was set before', () => {
    const on = apply_config(with_({ rotation: 180, flipHorizontal: true, flipVertical: true }), switch_patch('rotate', true));
    expect(on).toMatchObject({ rotation: 90, flipHorizontal: false, flipVertical: false });
  });

  it.each([
    ['rotate', { flipVertical: true }, true],
    ['rotate', {}, false],
    ['color', { gamma: 1.2 }, true],
    ['color', { exposure: -0.5 }, true],
    ['sharpen', { sharpen: 0.1 }, true],
    ['watermark', { watermarkPath: '/w.png' }, true],
    ['ai', { aiMarker: true }, true],
    ['flip', { rotation: 90 }, false],
  ] as const)('%s with %j counts as on: %s', (id, patch, on) => {
    expect(operation_on(id, with_(patch))).toBe(on);
  });

  it('switching the watermark on changes nothing (the dialog opens); off empties the path', () => {
    expect(switch_patch('watermark', true)).toEqual({});
    expect(switch_patch('watermark', false)).toEqual({ watermarkPath: '' });
  });

  it('removing convert leaves convert false; removing an unknown id touches no setting', () => {
    const removed = apply_config(base, remove_patch('convert', base));
    expect(removed.convert).toBe(false);
    expect(removed.operationOrder).toEqual(['resize', 'crop']);
    const loaded = with_({ operationOrder: ['flip', 'resize'], rotation: 90, brightness: 4 });
    const patch = remove_patch('flip', loaded);
    expect(patch).toEqual({ operationOrder: ['resize'] });
  });

  it('lossless on neutralises the pixel operations and keeps order and extra formats; off restores nothing', () => {
    const busy = with_({ rotation: 90, brightness: 4, sharpen: 2, watermarkPath: '/w', aiMarker: true, outputFormats: ['png'], gamma: 2 });
    const on = apply_config(busy, lossless_patch(true));
    expect(on).toMatchObject({
      losslessOptimize: true,
      resize: false,
      crop: false,
      convert: false,
      rotation: 0,
      brightness: 0,
      sharpen: 0,
      watermarkPath: '',
      aiMarker: false,
      gamma: 1,
    });
    expect(on.operationOrder).toEqual(busy.operationOrder);
    expect(on.outputFormats).toEqual(['png']);
    const off = apply_config(on, lossless_patch(false));
    expect(off).toEqual({ ...on, losslessOptimize: false });
  });
});

describe('moving cards', () => {
  it.each([
    [0, 2, ['b', 'c', 'a']],
    [2, 0, ['c', 'a', 'b']],
    [1, 1, ['a', 'b', 'c']],
    [0, 9, ['b', 'c', 'a']],
    [2, -3, ['c', 'a', 'b']],
  ])('from %d to %d', (from, to, expected) => {
    expect(move_operation(['a', 'b', 'c'], from, to)).toEqual(expected);
  });
});

describe('number fields', () => {
  it.each([
    ['brightness', 'abc', 0],
    ['brightness', '12.6', 13],
    ['brightness', '-300', -100],
    ['contrast', '12.6', 12.6],
    ['sharpen', '9', 5],
    ['sharpen', '', 0],
  ] as const)('card %s "%s" stores %d', (field, text, value) => {
    expect(card_field_value(field, text)).toBe(value);
  });

  it.each([
    ['0.1', 102],
    ['2000000', 1_073_741_824],
    ['-5', 0],
    ['x', 0],
    ['150', 153_600],
  ])('target field %s KB stores %d bytes', (text, bytes) => {
    expect(target_bytes_from_kb(text)).toBe(bytes);
  });

  it('the card opacity shows percent and stores a share held within 0 and 1', () => {
    expect(opacity_from_percent('35')).toBe(0.35);
    expect(opacity_from_percent('250')).toBe(1);
  });

  it.each([
    ['width', '0', 1],
    ['width', '40000', 30000],
    ['width', '800.4', 800],
    ['sharpenThreshold', '300', 255],
    ['sharpenThreshold', '7.5', 8],
    ['gamma', '0', 0.1],
    ['exposure', '-9', -5],
    ['cropRatio', '1000', 100],
    ['aiScale', '0', 0.01],
    ['watermarkX', '2', 1],
  ] as const)('dialog %s "%s" gives %d', (field, text, value) => {
    expect(picker_field_value(field, text)).toBe(value);
  });
});

describe('summaries', () => {
  it.each([
    ['resize', {}, '1920 × 1920 px'],
    ['crop', {}, 'Centralne kadrowanie'],
    ['convert', { format: 'jpeg', quality: 70 }, 'JPEG · Jakość 70%'],
    ['convert', {}, 'WEBP · Jakość 82%'],
    ['convert', { quality: 100 }, 'WEBP · Bezstratnie'],
    ['convert', { format: 'png', quality: 70 }, 'PNG · Bezstratnie'],
    ['rotate', { rotation: 270 }, '270°'],
    ['sharpen', { sharpen: 1.5 }, 'Siła 1.5'],
    ['color', { brightness: 5, contrast: -3 }, 'Jasność 5 · Kontrast -3'],
    ['watermark', { watermarkX: 0.5, watermarkY: 1, watermarkScale: 0.15 }, '50%, 100% · 15%'],
    ['metadata', {}, null],
  ] as const)('%s', (id, patch, text) => {
    expect(card_summary(id, with_(patch), plain)).toBe(text);
  });
});

describe('the operation dialog', () => {
  it('opens on the edited operation, else the first missing one, else resize', () => {
    expect(picker_start(['resize', 'crop', 'convert'], 'sharpen')).toBe('sharpen');
    expect(picker_start(['resize', 'crop', 'convert'], null)).toBe('rotate');
    expect(picker_start(['resize', 'crop', 'convert', 'rotate', 'color', 'sharpen', 'ai', 'watermark'], null)).toBe('resize');
    expect(picker_start(['resize'], 'flip')).toBe('crop');
  });

  it('works on a copy with rotation kept only for rotate and sharpen at least 1', () => {
    const config = with_({ rotation: 180, sharpen: 0 });
    expect(picker_copy(config, 'rotate')).toMatchObject({ rotation: 180, sharpen: 1 });
    expect(picker_copy(config, 'resize')).toMatchObject({ rotation: 0, sharpen: 1 });
    expect(picker_copy(with_({ sharpen: 3 }), null).sharpen).toBe(3);
  });

  it('choosing color with neutral values sets brightness 5 unless color is already in the pipeline', () => {
    expect(picker_choose(base, 'color').brightness).toBe(5);
    expect(picker_choose(with_({ operationOrder: ['color'] }), 'color').brightness).toBe(0);
    expect(picker_choose(with_({ contrast: 4 }), 'color').brightness).toBe(0);
  });

  it('reset gives 1920 × 1080 webp 85 with brightness 5 and sharpen 1', () => {
    expect(picker_reset(with_({ quality: 10, watermarkX: 0 }))).toMatchObject({
      width: 1920,
      height: 1080,
      format: 'webp',
      quality: 85,
      rotation: 0,
      brightness: 5,
      sharpen: 1,
      watermarkX: 1,
    });
  });

  it.each([
    ['resize', {}, true],
    ['resize', { width: 0 }, false],
    ['resize', { height: 2.5 }, false],
    ['watermark', {}, false],
    ['watermark', { watermarkPath: '/w.png' }, true],
    ['color', {}, false],
    ['color', { saturation: 1 }, true],
    ['sharpen', { sharpen: 0 }, false],
    ['rotate', {}, true],
  ] as const)('%s with %j is valid: %s', (id, patch, valid) => {
    expect(picker_valid(id, with_(patch))).toBe(valid);
  });

  it.each([
    ['jpeg', 5000],
    ['webp', 5000],
    ['png', 0],
    ['tiff', 0],
  ] as const)('convert in %s commits the target %i (the engine searches JPEG and WebP qualities only)', (format, targetBytes) => {
    expect(picker_commit('convert', with_({ format, quality: 50, targetBytes: 5000 }), base)).toMatchObject({
      format,
      quality: 50,
      targetBytes,
    });
  });

  it('commits the patch with the id appended once', () => {
    const copy = with_({ format: 'png', quality: 50, targetBytes: 5000 });
    expect(picker_commit('convert', copy, base)).toEqual({
      convert: true,
      format: 'png',
      quality: 50,
      targetBytes: 0,
      operationOrder: ['resize', 'crop', 'convert'],
    });
    const added = picker_commit('ai', with_({ aiX: 0.2 }), base);
    expect(added).toMatchObject({ aiMarker: true, aiX: 0.2, operationOrder: ['resize', 'crop', 'convert', 'ai'] });
  });

  it('category counts read 8, 3, 1, 2, 2 whatever the search text; the search filters tiles', () => {
    expect(CATEGORIES.map((c) => category_entries(c).length)).toEqual([8, 3, 1, 2, 2]);
    expect(matching_entries('Wszystkie operacje', 'KONTRAST', (t) => t).map((e) => e.id)).toEqual(['color']);
    expect(matching_entries('Transformacje', 'znak', (t) => t)).toEqual([]);
  });

  it('the position grid runs row by row from the top', () => {
    expect(POSITION_GRID.slice(0, 4)).toEqual([
      [0, 0],
      [0.5, 0],
      [1, 0],
      [0, 0.5],
    ]);
    expect(POSITION_GRID).toHaveLength(9);
  });
});

describe('the export panel formats', () => {
  it('PNG then JPEG gives png, jpeg with convert on and lossless off', () => {
    let config = with_({ convert: false, losslessOptimize: true });
    config = apply_config(config, toggle_output_format(config, 'png'));
    config = apply_config(config, toggle_output_format(config, 'jpeg'));
    expect(config).toMatchObject({ outputFormats: ['png', 'jpeg'], convert: true, losslessOptimize: false });
  });

  it('deselecting the last format leaves the list empty and convert as it was', () => {
    const one = with_({ outputFormats: ['tiff'], convert: true });
    expect(toggle_output_format(one, 'tiff')).toEqual({ outputFormats: [], convert: true, losslessOptimize: false });
    const off = with_({ outputFormats: ['tiff'], convert: false });
    expect(toggle_output_format(off, 'tiff').convert).toBe(false);
  });
});
