// What the Studio's hooks need of the page around them: the banner and the view switch.

import type { PlaceholderValue } from '../i18n/translate';

export type ViewSwitch = (view: 'studio' | 'results') => void;

export interface StudioHost {
  fail: (text: string, ...values: PlaceholderValue[]) => void;
  fail_with: (failure: unknown) => void;
  clear_banner: () => void;
  show: ViewSwitch;
}
