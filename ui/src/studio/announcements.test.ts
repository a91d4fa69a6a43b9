import { describe, expect, it } from 'vitest';
import { announced_memory, next_announcement, type AnnouncedState } from './announcements';

const idle: AnnouncedState = { busy: false, runStart: 0, total: 0, done: 0, errors: 0, importing: false, queueLength: 0 };

/** Feeds the states in turn and returns what each change said. */
function said(states: Partial<AnnouncedState>[]) {
  let memory = announced_memory(idle);
  let current = idle;
  const out: (readonly unknown[] | null)[] = [];
  for (const patch of states) {
    current = { ...current, ...patch };
    const result = next_announcement(memory, current);
    memory = result.memory;
    out.push(result.say);
  }
  return out;
}

describe('next_announcement', () => {
  it('says a run once at its start, at each quarter reached and at its end with the done and failed counts', () => {
    expect(
      said([
        { busy: true, runStart: 1, total: 8 },
        { done: 1 },
        { done: 2 },
        { done: 2 },
        // Two quarters at once are said once, with the count reached.
        { done: 5, errors: 1 },
        { done: 7, errors: 1 },
        { busy: false },
      ]),
    ).toEqual([
      ['Rozpoczęto przetwarzanie {0} zdjęć', 8],
      null,
      ['Przetworzono {0} z {1} zdjęć', 2, 8],
      null,
      ['Przetworzono {0} z {1} zdjęć', 6, 8],
      null,
      ['Przetwarzanie zakończone: gotowe {0}, błędy {1}', 7, 1],
    ]);
  });

  it('starts counting quarters again for the next run, and a run of nothing says no progress', () => {
    expect(
      said([
        { busy: true, runStart: 1, total: 2 },
        { done: 2 },
        { busy: false },
        { busy: true, runStart: 2, total: 4, done: 0 },
        { done: 1 },
        { busy: false, runStart: 2 },
        { busy: true, runStart: 3, total: 0, done: 0 },
      ]),
    ).toEqual([
      ['Rozpoczęto przetwarzanie {0} zdjęć', 2],
      // 2 of 2: the end says it, not a fourth quarter.
      null,
      ['Przetwarzanie zakończone: gotowe {0}, błędy {1}', 2, 0],
      ['Rozpoczęto przetwarzanie {0} zdjęć', 4],
      ['Przetworzono {0} z {1} zdjęć', 1, 4],
      ['Przetwarzanie zakończone: gotowe {0}, błędy {1}', 1, 0],
      ['Rozpoczęto przetwarzanie {0} zdjęć', 0],
    ]);
  });

  it('says an import at its start and how many images it added at its end', () => {
    expect(
      said([
        { queueLength: 3 },
        { importing: true },
        { queueLength: 5 },
        { importing: false, queueLength: 7 },
        { importing: true },
        { importing: false },
      ]),
    ).toEqual([
      null,
      ['Analizuję zdjęcia…'],
      null,
      ['Dodano {0} zdjęć do kolejki', 4],
      ['Analizuję zdjęcia…'],
      ['Dodano {0} zdjęć do kolejki', 0],
    ]);
  });
});
