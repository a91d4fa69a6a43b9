// The shell's sidebar: brand, collapse button, workspace, presets and tools groups, maker foot.

import {
  ExternalLink,
  Globe,
  History,
  Images,
  Info,
  PanelLeft,
  Plus,
  Settings,
  Share2,
  ShoppingBag,
  SlidersHorizontal,
} from 'lucide-react';
import type { ReactNode } from 'react';
import { translate, translate_exact } from '../i18n/language_store';
import { QuickPresets, type QuickPreset } from '../presets/builtin';
import { app_logo_path } from './info';
import { SidebarTooltipView, useSidebarTooltip } from './SidebarTooltip';
import type { ViewId } from './views';

const QUICK_ICONS: Record<QuickPreset['icon'], ReactNode> = {
  globe: <Globe size={17} aria-hidden />,
  social: <Share2 size={17} aria-hidden />,
  bag: <ShoppingBag size={17} aria-hidden />,
  pictures: <Images size={17} aria-hidden />,
};

export interface SidebarProps {
  view: ViewId;
  collapsed: boolean;
  busy: boolean;
  onToggle: () => void;
  onShow: (view: ViewId) => void;
  onQuickPreset: (preset: QuickPreset) => void;
  onCustomPresets: () => void;
  onMaker: () => void;
  /** The saved presets' rows, drawn under the quick presets. */
  savedPresets?: ReactNode;
}

function Entry(props: { icon: ReactNode; label: string; active?: boolean; disabled?: boolean; onClick: () => void }) {
  const { icon, label, active = false, disabled = false, onClick } = props;
  return (
    <button
      type="button"
      className={active ? 'sidebar-entry active' : 'sidebar-entry'}
      aria-current={active ? 'page' : undefined}
      aria-label={label}
      disabled={disabled}
      data-tip={label}
      onClick={onClick}
    >
      {icon}
      <span className="sidebar-label">{label}</span>
    </button>
  );
}

export function Sidebar(props: SidebarProps) {
  const { view, collapsed, busy, onToggle, onShow, onQuickPreset, onCustomPresets, onMaker, savedPresets } = props;
  const { tip, handlers } = useSidebarTooltip();
  return (
    <aside className="sidebar" {...handlers}>
      <div className="sidebar-brand">
        <div className="sidebar-symbol">
          <img src={app_logo_path} alt="" />
        </div>
        <div className="sidebar-name">
          <strong>
            <b>Vel</b>mora
          </strong>
          <small>by Halvertin</small>
        </div>
      </div>
      <button
        type="button"
        className="sidebar-collapse"
        aria-label={translate(collapsed ? 'Rozwiń menu' : 'Zwiń menu')}
        data-tip={translate(collapsed ? 'Rozwiń menu' : 'Zwiń menu')}
        onClick={onToggle}
      >
        <PanelLeft size={17} aria-hidden />
      </button>
      <nav className="sidebar-groups">
        <div className="sidebar-group">
          <p className="sidebar-group-label">{translate('Workspace')}</p>
          <Entry
            icon={<SlidersHorizontal size={17} aria-hidden />}
            label={translate('Studio')}
            active={view === 'studio'}
            onClick={() => onShow('studio')}
          />
          <Entry
            icon={<History size={17} aria-hidden />}
            label={translate('Historia')}
            active={view === 'results'}
            onClick={() => onShow('results')}
          />
        </div>
        <hr className="sidebar-divider" />
        <div className="sidebar-group sidebar-presets">
          <p className="sidebar-group-label">{translate('Presety')}</p>
          {QuickPresets.map((preset) => (
            <Entry
              key={preset.name}
              icon={QUICK_ICONS[preset.icon]}
              label={translate_exact(preset.name)}
              disabled={busy}
              onClick={() => onQuickPreset(preset)}
            />
          ))}
          {savedPresets}
          <Entry icon={<Plus size={17} aria-hidden />} label={translate('Własne presety')} disabled={busy} onClick={onCustomPresets} />
        </div>
        <hr className="sidebar-divider" />
        <div className="sidebar-group">
          <p className="sidebar-group-label">{translate('Narzędzia')}</p>
          <Entry
            icon={<Settings size={17} aria-hidden />}
            label={translate('Ustawienia')}
            active={view === 'settings'}
            onClick={() => onShow('settings')}
          />
          <Entry
            icon={<Info size={17} aria-hidden />}
            label={translate('O aplikacji')}
            active={view === 'about'}
            onClick={() => onShow('about')}
          />
        </div>
      </nav>
      <button type="button" className="sidebar-foot" data-tip="Halvertin" onClick={onMaker}>
        <span className="sidebar-initials">H</span>
        <span>Halvertin</span>
        <ExternalLink size={14} aria-hidden />
      </button>
      <SidebarTooltipView tip={tip} />
    </aside>
  );
}
