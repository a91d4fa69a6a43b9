// PreviewStore: the thumbnails of the queue by file (path and source size). A file is asked for at
// most once while rows hold it; a preview at least as large as a row asks for serves it too; a load
// whose rows have all gone before its turn is skipped; released previews stay in a short
// most-recent list (rows just scrolled off) and are dropped beyond it, so the page's memory follows
// what is on screen, not the queue's length.

/** Thrown by a load that found nobody waiting for it when its turn came. */
export const SKIPPED = new Error('skipped');

interface Entry {
  edge: number;
  holders: number;
  preview?: string;
  loading?: Promise<string>;
  started?: boolean;
  skipped?: boolean;
}

/**
 * Loads one preview. When its turn comes it calls `turn`, which answers the edge to ask for, or
 * null when nobody waits for it any more.
 */
export type PreviewLoad = (turn: () => number | null) => Promise<string>;

/** What `hold` hands back: the preview (at once when at hand) and the way to let go of it. */
export interface Held {
  preview: Promise<string>;
  release: () => void;
}

export class PreviewStore {
  private readonly entries = new Map<string, Entry[]>();
  private readonly spare = new Map<string, { edge: number; preview: string }>();

  constructor(private readonly spareLimit: number) {}

  /** Holds the preview of `file` at `edge` pixels or more, loading it unless it is at hand or on its way. */
  hold(file: string, edge: number, load: PreviewLoad): Held {
    const list = this.entries.get(file) ?? [];
    let entry = list.find((e) => !e.skipped && (e.edge >= edge || (e.loading && !e.started)));
    if (entry && entry.edge < edge) entry.edge = edge;
    if (!entry) {
      const kept = this.spare.get(file);
      if (kept && kept.edge >= edge) {
        this.spare.delete(file);
        entry = { edge: kept.edge, holders: 0, preview: kept.preview };
      } else {
        entry = { edge, holders: 0 };
      }
      list.push(entry);
      this.entries.set(file, list);
    }
    const held = entry;
    held.holders++;
    if (held.preview === undefined && !held.loading) held.loading = this.load(file, held, load);
    let released = false;
    return {
      preview: held.preview !== undefined ? Promise.resolve(held.preview) : held.loading!,
      release: () => {
        if (released) return;
        released = true;
        held.holders--;
        if (held.holders === 0 && !held.loading) this.retire(file, held);
      },
    };
  }

  /** Forgets `preview` of `file` (its picture no longer loads), so that the next hold asks anew. */
  forget(file: string, preview: string): void {
    if (this.spare.get(file)?.preview === preview) this.spare.delete(file);
    const list = this.entries.get(file);
    if (!list) return;
    // Its holders let go of it later: with no preview it doesn't go back to the spare list.
    for (const entry of list) if (entry.preview === preview) entry.preview = undefined;
    const rest = list.filter((e) => e.preview !== undefined || e.loading);
    if (rest.length > 0) this.entries.set(file, rest);
    else this.entries.delete(file);
  }

  /** Forgets every preview not held now (the queue was emptied). */
  clear(): void {
    this.spare.clear();
  }

  /** How many previews the store keeps, held or spare. */
  get size(): number {
    let count = this.spare.size;
    for (const list of this.entries.values()) for (const entry of list) if (entry.preview !== undefined) count++;
    return count;
  }

  private load(file: string, entry: Entry, load: PreviewLoad): Promise<string> {
    const turn = () => {
      entry.started = true;
      if (entry.holders > 0) return entry.edge;
      entry.skipped = true;
      return null;
    };
    return load(turn).then(
      (preview) => {
        entry.preview = preview;
        entry.loading = undefined;
        if (entry.holders === 0) this.retire(file, entry);
        return preview;
      },
      (error: unknown) => {
        // A failed load isn't kept: a row drawn anew asks again.
        entry.loading = undefined;
        this.remove(file, entry);
        throw error;
      },
    );
  }

  private remove(file: string, entry: Entry): void {
    const list = this.entries.get(file);
    if (!list) return;
    const rest = list.filter((e) => e !== entry);
    if (rest.length > 0) this.entries.set(file, rest);
    else this.entries.delete(file);
  }

  private retire(file: string, entry: Entry): void {
    this.remove(file, entry);
    if (entry.preview === undefined) return;
    const kept = this.spare.get(file);
    if (!kept || kept.edge <= entry.edge) {
      this.spare.delete(file);
      this.spare.set(file, { edge: entry.edge, preview: entry.preview });
    }
    for (const oldest of this.spare.keys()) {
      if (this.spare.size <= this.spareLimit) break;
      this.spare.delete(oldest);
    }
  }
}

/** The queue's thumbnails: about two screens of rows stay after they scroll off. */
export const thumbnails = new PreviewStore(96);
