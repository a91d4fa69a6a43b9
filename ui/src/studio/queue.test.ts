import { describe, expect, it } from 'vitest';
import { translate_in } from '../i18n/translate';
import { apply_config, default_studio_config } from './config';
import { admit_to_queue, browser_path, download_name, format_size, pipeline_description, type QueueItem } from './queue';

const item = (path: string): QueueItem => ({ path, name: path, size: 1, width: 1, height: 1 });

describe('admit_to_queue', () => {
  it('keeps new paths once, in order', () => {
    const kept = admit_to_queue([item('a')], [item('b'), item('a'), item('c'), item('b')]);
    expect(kept.map((k) => k.path)).toEqual(['b', 'c']);
  });

  it('makes two browser files with equal name, time and size one entry', () => {
    const file = { name: 'x.png', lastModified: 5, size: 10 };
    const kept = admit_to_queue([], [item(browser_path(file)), item(browser_path({ ...file }))]);
    expect(kept.map((k) => k.path)).toEqual(['x.png:5:10']);
  });
});

describe('format_size and download_name', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [153_600, '150.0 KB'],
    [1_048_576, '1.0 MB'],
    [-2048, '-2.0 KB'],
  ])('%d bytes → %s', (bytes, text) => {
    expect(format_size(bytes)).toBe(text);
  });

  it.each([
    ['photo.png', 'webp', 'photo-velmora.webp'],
    ['archive.tar.png', 'png', 'archive.tar-velmora.png'],
    ['noext', 'jpeg', 'noext-velmora.jpeg'],
    ['.hidden', 'webp', '.hidden-velmora.webp'],
  ])('%s as %s downloads as %s', (name, format, expected) => {
    expect(download_name(name, format)).toBe(expected);
  });
});

describe('pipeline_description', () => {
  const pl = (text: string, ...values: (string | number)[]) => translate_in('pl', text, values);
  const en = (text: string, ...values: (string | number)[]) => translate_in('en', text, values);

  it('joins the enabled steps in order with the format and its encoding', () => {
    const config = apply_config(default_studio_config(), {
      operationOrder: ['crop', 'resize', 'rotate', 'convert'],
      crop: true,
      rotation: 90,
    });
    expect(pipeline_description(config, true, pl)).toBe(
      'Kadrowanie 1:1 → Resize 1920 × 1920 px · wysoka jakość → Obrót 90° → WEBP · jakość 82% · bez kopiowania EXIF',
    );
    expect(pipeline_description(config, false, en)).toBe(
      'Crop 1:1 → Resize 1920 × 1920 px · high quality → Rotation 90° → WEBP · browser encoding · without copying EXIF',
    );
  });

  it('names the JPEG quality, the source format and lossless mode', () => {
    const jpeg = apply_config(default_studio_config(), { format: 'jpeg', quality: 70, resize: false, convert: false });
    expect(pipeline_description(jpeg, true, pl)).toBe('Format źródłowy · jakość 70% · bez kopiowania EXIF');
    const lossless_webp = apply_config(default_studio_config(), { quality: 100, resize: false });
    expect(pipeline_description(lossless_webp, true, en)).toBe('WEBP · lossless encoding · without copying EXIF');
    const lossless = apply_config(default_studio_config(), { losslessOptimize: true, stripMetadata: true });
    expect(pipeline_description(lossless, true, en)).toBe(
      'Lossless optimization: PNG / JPEG · format and dimensions preserved · metadata removed · smaller output selected',
    );
  });
});
