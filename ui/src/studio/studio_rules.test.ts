import { describe, expect, it } from 'vitest';
import { sanitize_preferences } from '../preferences/preferences';
import { comparison_stats, divider_key } from './ComparePanel';
import { apply_config, default_studio_config, type StudioConfig } from './config';
import { NO_CONFLICTS, drop_conflict, is_conflict, note_conflict } from './conflicts';
import { answer_conflict } from './documents';
import {
  SAMPLE_SIZE,
  drag_position,
  live_caption,
  live_output_size,
  mark_key,
  mark_width,
  output_frame,
  picture_style,
} from './live_preview';
import { extension_label, thumbnail_max_edge, type QueueItem } from './queue';
import { QueueIndex, filtered_positions } from './queue_index';

const config = (patch: Partial<StudioConfig> = {}) => apply_config(default_studio_config(), patch);

describe('name conflicts', () => {
  const prefs = sanitize_preferences({});
  const job = {
    pipeline: { format: 'webp', overwrite: false, runtime: { counterOffset: 0, collision: 'ask' } },
    paths: ['p0', 'p1', 'p2', 'p3', 'p4', 'p5'],
  };

  it('two conflicts of one job (indexes 2 and 5) are asked in turn with their own counter offsets', () => {
    let state = note_conflict(NO_CONFLICTS, 'p2', job, prefs);
    state = note_conflict(state, 'p5', job, prefs);
    expect(state.list).toEqual(['p2', 'p5']);
    const suffix = answer_conflict(state.retries.get('p2')!, 'suffix');
    expect(suffix).toMatchObject({ overwrite: false, runtime: { counterOffset: 2, collision: 'suffix' } });
    state = drop_conflict(state, 'p2');
    expect(state.list).toEqual(['p5']);
    const overwrite = answer_conflict(state.retries.get('p5')!, 'overwrite');
    expect(overwrite).toMatchObject({ overwrite: true, runtime: { counterOffset: 5, collision: 'overwrite' } });
  });

  it('a repeated conflict replaces the request but keeps one place in the list', () => {
    const later = { ...job, pipeline: { ...job.pipeline, runtime: { counterOffset: 10 } } };
    const state = note_conflict(note_conflict(NO_CONFLICTS, 'p1', job, prefs), 'p1', later, prefs);
    expect(state.list).toEqual(['p1']);
    expect(state.retries.get('p1')?.runtime).toEqual({ counterOffset: 11 });
  });

  it('a job without runtime takes the published preferences', () => {
    const state = note_conflict(NO_CONFLICTS, 'x', { pipeline: { format: 'png' }, paths: [] }, prefs);
    expect(state.retries.get('x')?.runtime).toMatchObject({ counterOffset: 0, collision: 'suffix', cpuLimit: 75 });
  });

  it.each([
    ['Filename conflict: choose overwrite, skip or suffix before retrying', true],
    ['Decoding failed: Filename conflict:', false],
    [undefined, false],
  ])('%s is a conflict: %s', (error, expected) => {
    expect(is_conflict(error)).toBe(expected);
  });
});

describe('queue rules', () => {
  const item = (name: string, status?: QueueItem['status']): QueueItem => ({
    path: `/${name}`,
    name,
    size: 1,
    width: 1,
    height: 1,
    status,
  });
  const queue = [
    item('Sea.png'),
    item('sea2.png', 'done'),
    item('land.png', 'error'),
    item('seal.png', 'queued'),
    item('x.png', 'cancelled'),
  ];

  it.each([
    ['', 'all', ['Sea.png', 'sea2.png', 'land.png', 'seal.png', 'x.png']],
    ['SEA', 'all', ['Sea.png', 'sea2.png', 'seal.png']],
    ['', 'ready', ['Sea.png']],
    ['', 'done', ['sea2.png']],
    ['', 'error', ['land.png']],
    ['sea', 'error', []],
  ] as const)('search "%s" with filter %s', (search, filter, names) => {
    const positions = filtered_positions(new QueueIndex(queue), search, filter, queue);
    expect((positions ?? queue.map((_, at) => at)).map((at) => queue[at].name)).toEqual(names);
  });

  it.each([
    [0, 0, 4000, 3000, 1, 128],
    [40, 40, 4000, 3000, 2, 128],
    [300, 188, 4000, 3000, 2, 600],
    [300, 188, 4000, 3000, 10, 1600],
    [40, 40, 0, 0, undefined, 128],
  ])('box %d × %d for %d × %d at ratio %s asks maxEdge %d', (bw, bh, w, h, ratio, edge) => {
    expect(thumbnail_max_edge(bw, bh, w, h, ratio as number)).toBe(edge);
  });

  it('labels a row by its format, else by its extension', () => {
    expect(extension_label({ name: 'a.tar.gz', format: 'Png' })).toBe('PNG');
    expect(extension_label({ name: 'a.tar.webp' })).toBe('WEBP');
    expect(extension_label({ name: 'noext' })).toBe('');
  });
});

describe('live preview', () => {
  it.each([
    ['crop 16:9 on the sample', 'crop', { cropRatio: 16 / 9 }, '1536 × 864 px'],
    ['crop 9:16 on the sample', 'crop', { cropRatio: 9 / 16 }, '576 × 1024 px'],
    ['contain without upscale', 'resize', {}, '1536 × 1024 px'],
    ['contain to a smaller box', 'resize', { width: 768, height: 768 }, '768 × 512 px'],
    ['contain with upscale', 'resize', { allowUpscale: true }, '1920 × 1280 px'],
    ['cover without upscale', 'resize', { resizeFit: 'cover', width: 1000, height: 2000 }, '1000 × 1024 px'],
    ['stretch with upscale', 'resize', { resizeFit: 'stretch', allowUpscale: true, width: 3000, height: 100 }, '3000 × 100 px'],
  ])('%s', (_, id, patch, caption) => {
    const c = config(patch);
    expect(live_caption(id, c, live_output_size(id, SAMPLE_SIZE, c)).text).toBe(caption);
  });

  it('captions rotate and convert, and names the rest "Podgląd operacji"', () => {
    expect(live_caption('rotate', config({ rotation: 270 }), SAMPLE_SIZE)).toEqual({ text: '270°', translate: false });
    expect(live_caption('convert', config({ format: 'jpeg', quality: 70 }), SAMPLE_SIZE).text).toBe('JPEG · 70%');
    expect(live_caption('convert', config({ format: 'webp', quality: 64 }), SAMPLE_SIZE).text).toBe('WEBP · 64%');
    expect(live_caption('convert', config({ format: 'tiff', quality: 64 }), SAMPLE_SIZE).text).toBe('TIFF');
    expect(live_caption('convert', config({ format: 'png' }), SAMPLE_SIZE).text).toBe('PNG');
    expect(live_caption('sharpen', config(), SAMPLE_SIZE)).toEqual({ text: 'Podgląd operacji', translate: true });
  });

  it('keeps an enlarged output inside the picture frame', () => {
    expect(output_frame({ width: 100, height: 100 }, { width: 200, height: 100 })).toEqual({ width: 100, height: 50 });
    expect(output_frame({ width: 100, height: 100 }, { width: 50, height: 25 })).toEqual({ width: 50, height: 25 });
  });

  it('draws each operation the way it changes the picture', () => {
    const source = { width: 300, height: 200 };
    expect(picture_style('resize', config({ resizeFit: 'stretch' }), source).objectFit).toBe('fill');
    expect(picture_style('resize', config({ interpolation: 'nearest' }), source).imageRendering).toBe('pixelated');
    expect(picture_style('crop', config({ cropX: 0, cropY: 1 }), source)).toMatchObject({ objectFit: 'cover', objectPosition: '0% 100%' });
    expect(picture_style('rotate', config({ rotation: 90, flipHorizontal: true }), source).transform).toBe(
      `rotate(90deg) scale(${-2 / 3}, ${2 / 3})`,
    );
    expect(picture_style('color', config({ brightness: 50, contrast: -200, saturation: 20, exposure: 1, gamma: 2 }), source).filter).toBe(
      'brightness(1.5) contrast(0) saturate(1.2)',
    );
    expect(picture_style('convert', config({ format: 'jpeg', quality: 30 }), source).filter).toBe('blur(0.5px)');
    expect(picture_style('convert', config({ format: 'webp', quality: 30 }), source).filter).toBe('blur(0.5px)');
    expect(picture_style('convert', config({ format: 'webp', quality: 100 }), source).filter).toBe('blur(0px)');
    expect(picture_style('convert', config({ format: 'png', quality: 30 }), source).filter).toBeUndefined();
  });

  it('sizes the mark by its scale, never taller than the frame', () => {
    expect(mark_width(0.1, null, 2)).toBe(0.1);
    expect(mark_width(1, { width: 100, height: 50 }, 1)).toBe(0.5);
    expect(mark_width(1, null, 1)).toBeCloseTo(2 / 3);
  });

  it('drags and steps the mark within 0 and 1', () => {
    expect(drag_position(10, 100, 5, 500, 100)).toBe(0);
    expect(drag_position(305, 100, 5, 500, 100)).toBe(0.5);
    expect(drag_position(2000, 100, 5, 500, 100)).toBe(1);
    expect(drag_position(50, 0, 0, 10, 10)).toBe(1);
    expect(mark_key('ArrowRight', 1, 1)).toEqual([1, 1]);
    expect(mark_key('ArrowUp', 0.5, 0)).toEqual([0.5, 0]);
    expect(mark_key('ArrowLeft', 0.3, 0.2)).toEqual([0.29, 0.2]);
    expect(mark_key('Enter', 0.3, 0.2)).toBeNull();
  });
});

describe('comparison figures', () => {
  const result = (outputSize: number) => ({ before: '', after: '', outputSize, format: 'webp', width: 1, height: 1 });

  it.each([
    [1_048_576, 524_288, { original: '1.00 MB', output: '0.50 MB', saving: '50%', increase: false }],
    [102_400, 153_600, { original: '0.10 MB', output: '0.15 MB', saving: '-50%', increase: true }],
    [1000, 1000, { original: '0.00 MB', output: '0.00 MB', saving: '0%', increase: false }],
  ])('%d bytes → %d bytes', (source, output, expected) => {
    expect(comparison_stats(source, result(output))).toEqual(expected);
  });

  it('shows dashes without a result', () => {
    expect(comparison_stats(2_097_152, null)).toEqual({ original: '2.00 MB', output: '—', saving: '—', increase: false });
  });

  it.each([
    ['ArrowRight', 99, 100],
    ['ArrowRight', 50, 52],
    ['ArrowLeft', 1, 0],
    ['Home', 70, 0],
    ['End', 3, 100],
    ['a', 3, null],
  ])('%s at %d gives %s', (key, position, next) => {
    expect(divider_key(key, position)).toBe(next);
  });
});
