// Which announcements the user has read: at most the 500 most recently marked ids, oldest first.

export const READ_KEY = 'velmora.notifications.read.v1';
export const MARKETING_KEY = 'velmora.notifications.marketing';
const LIMIT = 500;

/** The stored ids; anything unreadable counts as none. */
export function load_read_ids(): string[] {
  try {
    const value: unknown = JSON.parse(window.localStorage.getItem(READ_KEY) ?? '[]');
    if (!Array.isArray(value)) return [];
    return value.filter((id): id is string => typeof id === 'string').slice(-LIMIT);
  } catch {
    return [];
  }
}

/** The read ids followed by the new ones, duplicates removed (first place wins), the last 500 kept. */
export function with_read(read: readonly string[], ids: readonly string[]): string[] {
  return [...new Set([...read, ...ids])].slice(-LIMIT);
}

/** Stores the list; a full or blocked storage only loses the marks. */
export function store_read_ids(ids: readonly string[]): void {
  try {
    window.localStorage.setItem(READ_KEY, JSON.stringify(ids));
  } catch {
    // Marks that cannot be stored are kept for this page life only.
  }
}

export function store_marketing(on: boolean): void {
  try {
    window.localStorage.setItem(MARKETING_KEY, on ? 'true' : 'false');
  } catch {
    // The copy is informational; nothing in the page reads it.
  }
}
