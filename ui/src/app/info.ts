// The page's own version record, its logo and the maker's addresses.

import type { SiteLink } from '../bridge/records';
import logo from '../assets/vantaloop-logo.png';
import sample from '../assets/preview-sample.png';

export const AppInfo = { version: '0.1.2' } as const;

export const app_logo_path: string = logo;

/** The landscape the live preview shows while no queue image is chosen (1536 × 1024). */
export const preview_sample_path: string = sample;

/** The maker's web site; the back end opens the same pages through open_app_link. */
export const SITE_ORIGIN = 'https://halvertin.pl';

/** Host of the update service, named in the updates note. */
export const UPDATE_HOST = 'gateway.halvertin.pl';

export const SITE_LINKS: Record<SiteLink, string> = {
  website: `${SITE_ORIGIN}/`,
  product: `${SITE_ORIGIN}/apps/velmora`,
  terms: `${SITE_ORIGIN}/apps/velmora/terms`,
  privacy: `${SITE_ORIGIN}/apps/velmora/privacy`,
};
