// The four views of the shell with their breadcrumb titles, headings and subtitles.

export const VIEW_IDS = ['studio', 'results', 'settings', 'about'] as const;
export type ViewId = (typeof VIEW_IDS)[number];

export const VIEWS: Record<ViewId, { crumb: string; heading: string; subtitle: string; className: string }> = {
  studio: {
    crumb: 'Processing studio',
    heading: 'Processing Studio',
    subtitle: 'Przetwarzanie wsadowe zdjęć, szybko i prywatnie.',
    className: 'reference-studio',
  },
  results: {
    crumb: 'Historia',
    heading: 'Historia',
    subtitle: 'Zobacz sesje przetwarzania, wyniki i zapisane pliki.',
    className: 'history-view',
  },
  settings: {
    crumb: 'Ustawienia',
    heading: 'Ustawienia',
    subtitle: 'Dostosuj Velmora do swojego sposobu pracy.',
    className: 'settings-view',
  },
  about: { crumb: 'O aplikacji', heading: 'O aplikacji', subtitle: 'Prosto. Wydajnie. Lokalnie.', className: 'about-view' },
};

export function is_view_id(value: unknown): value is ViewId {
  return typeof value === 'string' && (VIEW_IDS as readonly string[]).includes(value);
}

/** The start view: the last page when launch is "last", then About when the welcome page is on. */
export function restored_view(launch: string, showWelcome: boolean, lastPage: string | null): ViewId {
  let view: ViewId = 'studio';
  if (launch === 'last' && is_view_id(lastPage)) view = lastPage;
  if (showWelcome) view = 'about';
  return view;
}
