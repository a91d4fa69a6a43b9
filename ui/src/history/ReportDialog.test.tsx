import { act, cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { JobReport } from '../bridge/records';
import { ReportDialog } from './ReportDialog';

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const report: JobReport = {
  jobId: 7,
  title: 'Zdjęcia',
  notes: '',
  status: 'completed',
  error: '',
  workerPid: 1,
  finishedAt: '2026-12-01T10:00:00Z',
  pipeline: {},
  files: Array.from({ length: 10_000 }, (_, i) => ({
    original: { path: `/photos/${i}.jpg`, name: `${i}.jpg`, size: 2048, width: 10, height: 10 },
    result: { path: `/photos/${i}.jpg`, output: `/out/${i}.webp`, size: 1024 },
    status: 'done',
  })),
};

describe('ReportDialog', () => {
  it('draws only the files in view of a 10,000-file job and follows the list as it scrolls', async () => {
    // The file list scrolls by itself: 340 px high from y = 200, files 40 px apart.
    let scrolled = 0;
    vi.spyOn(HTMLElement.prototype, 'getClientRects').mockImplementation(() => [{}] as unknown as DOMRectList);
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      const top = this.dataset.row !== undefined ? 200 + Number(this.dataset.row) * 40 - scrolled : this.tagName === 'UL' ? 200 : 0;
      const height = this.dataset.row !== undefined ? 40 : this.tagName === 'UL' ? 340 : 0;
      return { top, bottom: top + height, height } as DOMRect;
    });
    const style = window.getComputedStyle;
    vi.spyOn(window, 'getComputedStyle').mockImplementation((element) =>
      element instanceof HTMLUListElement ? ({ overflowY: 'auto', rowGap: '' } as CSSStyleDeclaration) : style(element),
    );
    const noop = () => {};
    render(
      <ReportDialog
        report={report}
        title=""
        notes=""
        error=""
        busy={false}
        working={false}
        draftPipeline={{} as never}
        onTitle={noop}
        onNotes={noop}
        onClose={noop}
        onSave={noop}
        onLoad={noop}
        onRerun={noop}
        onExport={noop}
      />,
    );
    const files = () => [...document.querySelectorAll('.history-detail-files li')].map((li) => li.querySelector('strong')?.textContent);
    // Files 0 to 8 meet the 340 px, three more below.
    expect(files()).toEqual(Array.from({ length: 12 }, (_, i) => `${i}.jpg`));
    expect(document.querySelector('.history-detail-files li')?.getAttribute('aria-setsize')).toBe('10000');
    scrolled = 5000 * 40;
    await act(async () => {
      document.querySelector('.history-detail-files')!.dispatchEvent(new Event('scroll'));
      await new Promise((resolve) => setTimeout(resolve, 50));
    });
    expect(files()).toEqual(Array.from({ length: 15 }, (_, i) => `${4997 + i}.jpg`));
    expect(document.querySelector<HTMLElement>('.history-detail-files')!.style.paddingTop).toBe(`${4997 * 40}px`);
  });
});
