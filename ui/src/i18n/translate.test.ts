import { describe, expect, it } from 'vitest';
import { TRANSLATION_ROWS } from './table';
import { fill_placeholders, resolve_language, translate_exact_in, translate_in } from './translate';

describe('translate_in', () => {
  it.each([
    ['en', 'Po', 'After'],
    ['de', 'Po', 'Nachher'],
    ['fr', 'Brak', 'Aucun'],
    ['it', 'STATUS', 'STATO'],
    ['de', 'Pipeline', 'Verarbeitungsschritte'],
    ['fr', '· ETA:', '· temps restant :'],
    ['en', 'Zadanie już działa', 'A job is already running'],
    ['en', 'Processing studio', 'Processing Studio'],
  ] as const)('exact entry %s %j → %j', (language, text, expected) => {
    expect(translate_in(language, text)).toBe(expected);
  });

  it('fills placeholders after the lookup, where the translation puts them', () => {
    expect(translate_in('de', 'Przetwórz {0} zdjęć', [12])).toBe('12 Bilder verarbeiten');
    expect(translate_in('pl', 'Przetwórz {0} zdjęć', [12])).toBe('Przetwórz 12 zdjęć');
    expect(translate_in('en', 'Jasność {0} · Kontrast {1}', [0, -5])).toBe('Brightness 0 · Contrast -5');
    expect(translate_in('fr', 'Sesja #{0}', [7])).toBe('Session n°7');
  });

  it('replaces composed texts piece by piece, longest key first at each position', () => {
    // "Brak szacunku" is a key of its own and must win over "Brak" + rest.
    expect(translate_in('en', 'Wynik: Brak szacunku')).toBe('Result: No estimate');
    expect(
      translate_in('en', 'Optymalizacja bezstratna: PNG / JPEG · zachowany format i wymiary · {0} · wybór mniejszego wyniku', ['x']),
    ).toBe('Lossless optimization: PNG / JPEG · format and dimensions preserved · x · smaller output selected');
    expect(translate_in('en', 'Resize {0} × {1} px · wysoka jakość', [800, 600])).toBe('Resize 800 × 600 px · high quality');
    // Keys match inside words too: that is why data must not go through this path, and why a
    // word that views show holds an entry of its own, which as the longer key wins.
    expect(translate_in('en', 'Poznań')).toBe('Afterznań');
    expect(translate_in('de', 'Polling')).toBe('Polling');
    expect(translate_in('fr', 'Wykrywanie plików: Polling')).toBe('Détection des fichiers: Polling');
  });

  it('leaves text without keys unchanged, in its own language', () => {
    expect(translate_in('de', 'Invalid output name')).toBe('Invalid output name');
    expect(translate_in('it', '')).toBe('');
  });

  it('shows exact-key data translated and other data as it comes', () => {
    expect(translate_exact_in('de', 'Web optimized')).toBe('Für Web optimiert');
    expect(translate_exact_in('fr', 'Print')).toBe('Impression');
    expect(translate_exact_in('en', 'Polling')).toBe('Polling');
    expect(translate_exact_in('en', 'Brak presetu Po')).toBe('Brak presetu Po');
    expect(translate_exact_in('pl', 'Web optimized')).toBe('Web optimized');
  });
});

describe('fill_placeholders', () => {
  it.each([
    ['{0} min', [0], '0 min'],
    ['{0} min', [], ' min'],
    ['{0}/{1}', [null, undefined], '/'],
    ['{1}-{0}', ['a', 'b'], 'b-a'],
    ['{x} stays', ['a'], '{x} stays'],
  ] as const)('%j with %j → %j', (text, values, expected) => {
    expect(fill_placeholders(text, values)).toBe(expected);
  });
});

describe('resolve_language', () => {
  it.each([
    ['auto', ['de-AT', 'en-US'], 'de'],
    ['auto', ['pt-BR'], 'en'],
    ['auto', ['pl_PL'], 'pl'],
    ['auto', [], 'en'],
    ['auto', ['FR-ca'], 'fr'],
    ['auto', ['es', 'it'], 'it'],
    ['pl', ['de-DE'], 'pl'],
  ] as const)('%s with %j → %s', (choice, list, expected) => {
    expect(resolve_language(choice, list)).toBe(expected);
  });
});

describe('TRANSLATION_ROWS', () => {
  it('keeps every placeholder of a source text in each of its translations', () => {
    for (const row of TRANSLATION_ROWS) {
      const wanted = (row[0].match(/\{\d+\}/g) ?? []).sort().join();
      for (const text of row.slice(1)) expect((text.match(/\{\d+\}/g) ?? []).sort().join(), row[0]).toBe(wanted);
    }
  });

  it('has unique, non-empty rows', () => {
    expect(new Set(TRANSLATION_ROWS.map((row) => row[0])).size).toBe(TRANSLATION_ROWS.length);
    for (const row of TRANSLATION_ROWS) for (const text of row) expect(text.trim(), row[0]).not.toBe('');
  });
});
