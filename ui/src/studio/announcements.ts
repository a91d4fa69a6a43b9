// What the page's polite live region says about runs and imports: a run's start, each quarter of
// it and its end with the done and failed counts; an import's start and how many images it added.

import { useEffect, useState } from 'react';
import type { PlaceholderValue } from '../i18n/translate';
import type { Studio } from './use_studio';

/** A source text and the values filled in after translation. */
export type Announcement = readonly [text: string, ...values: PlaceholderValue[]];

/** What the announcements follow. */
export interface AnnouncedState {
  busy: boolean;
  /** When the current or last run started (ms); a new value is a new run. */
  runStart: number;
  total: number;
  done: number;
  errors: number;
  importing: boolean;
  queueLength: number;
}

/** What was last said about it. */
export interface AnnouncedMemory {
  busy: boolean;
  runStart: number;
  quarter: number;
  importing: boolean;
  importFrom: number;
}

export function announced_memory(state: AnnouncedState): AnnouncedMemory {
  return { busy: state.busy, runStart: state.runStart, quarter: 0, importing: state.importing, importFrom: state.queueLength };
}

/** The announcement a change from `memory` to `state` makes, if any, and the memory after it. */
export function next_announcement(memory: AnnouncedMemory, state: AnnouncedState): { memory: AnnouncedMemory; say: Announcement | null } {
  const next: AnnouncedMemory = { ...memory, busy: state.busy, runStart: state.runStart, importing: state.importing };
  let say: Announcement | null = null;
  if (!memory.importing && state.importing) {
    next.importFrom = state.queueLength;
    say = ['Analizuję zdjęcia…'];
  } else if (memory.importing && !state.importing) {
    say = ['Dodano {0} zdjęć do kolejki', Math.max(0, state.queueLength - memory.importFrom)];
  }
  const finished = state.done + state.errors;
  if (state.busy && (!memory.busy || state.runStart !== memory.runStart)) {
    next.quarter = 0;
    say = ['Rozpoczęto przetwarzanie {0} zdjęć', state.total];
  } else if (state.busy && finished < state.total) {
    // Coarse progress: a quarter, a half and three quarters done, each once; all done is the end's to say.
    const quarter = Math.floor((finished * 4) / state.total);
    if (quarter > memory.quarter) {
      next.quarter = quarter;
      say = ['Przetworzono {0} z {1} zdjęć', finished, state.total];
    }
  } else if (memory.busy && !state.busy) {
    say = ['Przetwarzanie zakończone: gotowe {0}, błędy {1}', state.done, state.errors];
  }
  return { memory: next, say };
}

/** The Studio's state as the announcements follow it. */
export function announced_state(studio: Studio): AnnouncedState {
  const counts = studio.run.counts;
  return {
    busy: studio.busy,
    runStart: studio.run.start,
    total: counts.total,
    done: counts.finished - counts.errors,
    errors: counts.errors,
    importing: studio.importing,
    queueLength: studio.queue.length,
  };
}

/** The latest announcement with a number that changes with each one, so that a repeated text is said again. */
export function useAnnouncements(state: AnnouncedState): { say: Announcement | null; serial: number } {
  const [memory, setMemory] = useState(() => announced_memory(state));
  const [said, setSaid] = useState<{ say: Announcement | null; serial: number }>({ say: null, serial: 0 });
  const { busy, runStart, total, done, errors, importing, queueLength } = state;
  useEffect(() => {
    const result = next_announcement(memory, { busy, runStart, total, done, errors, importing, queueLength });
    if (JSON.stringify(result.memory) !== JSON.stringify(memory)) setMemory(result.memory);
    if (result.say) setSaid((current) => ({ say: result.say, serial: current.serial + 1 }));
  }, [memory, busy, runStart, total, done, errors, importing, queueLength]);
  return said;
}
