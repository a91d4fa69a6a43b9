// NoticeMarkdown and NoticeBlock: announcement content drawn as React text nodes only.

import { ExternalLink } from 'lucide-react';
import type { MouseEvent, ReactNode } from 'react';
import { open_url } from '../bridge/commands';
import { is_desktop_shell } from '../bridge/shell';
import { markdown_blocks, render_inline_markup } from './markup';
import type { NoticeBlock as Block } from './sanitize';

/** In the desktop window a link opens in the system's handler instead of navigating. */
function open_in_system(event: MouseEvent<HTMLAnchorElement>, url: string): void {
  if (!is_desktop_shell()) return;
  event.preventDefault();
  open_url(url).catch(() => {});
}

export function NoticeLink({ url, className, children }: { url: string; className?: string; children: ReactNode }) {
  return (
    <a
      href={url}
      className={className}
      target="_blank"
      rel="noopener noreferrer"
      referrerPolicy="no-referrer"
      onClick={(event) => open_in_system(event, url)}
    >
      {children}
    </a>
  );
}

export function InlineMarkup({ text }: { text: string }) {
  return (
    <>
      {render_inline_markup(text).map((piece, index) => {
        if (piece.kind === 'bold') return <strong key={index}>{piece.text}</strong>;
        if (piece.kind === 'code') return <code key={index}>{piece.text}</code>;
        if (piece.kind === 'link')
          return (
            <NoticeLink key={index} url={piece.url}>
              {piece.text}
            </NoticeLink>
          );
        return <span key={index}>{piece.text}</span>;
      })}
    </>
  );
}

export function NoticeMarkdown({ text }: { text: string }) {
  return (
    <div className="notice-markdown">
      {markdown_blocks(text).map((block, index) => {
        switch (block.kind) {
          case 'heading':
            return block.level === 3 ? (
              <h3 key={index}>
                <InlineMarkup text={block.text} />
              </h3>
            ) : (
              <h4 key={index}>
                <InlineMarkup text={block.text} />
              </h4>
            );
          case 'bullets':
          case 'numbers': {
            const items = block.items.map((item, n) => (
              <li key={n}>
                <InlineMarkup text={item} />
              </li>
            ));
            return block.kind === 'bullets' ? <ul key={index}>{items}</ul> : <ol key={index}>{items}</ol>;
          }
          case 'quote':
            return (
              <blockquote key={index}>
                <InlineMarkup text={block.text} />
              </blockquote>
            );
          default:
            return (
              <p key={index}>
                <InlineMarkup text={block.text} />
              </p>
            );
        }
      })}
    </div>
  );
}

export function NoticeBlock({ block }: { block: Block }) {
  switch (block.type) {
    case 'markdown':
      return <NoticeMarkdown text={block.text} />;
    case 'heading':
      return <h3>{block.text}</h3>;
    case 'paragraph':
      return <p>{block.emphasis ? <strong>{block.text}</strong> : block.text}</p>;
    case 'quote':
      return <blockquote>{block.text}</blockquote>;
    case 'callout':
      return <aside className={`notice-callout ${block.tone}`}>{block.text}</aside>;
    case 'list':
      return (
        <ul>
          {block.items.map((item, index) => (
            <li key={index}>{item}</li>
          ))}
        </ul>
      );
    case 'image':
      return (
        <figure className="notice-figure">
          <img
            src={block.src}
            alt={block.alt}
            loading="lazy"
            referrerPolicy="no-referrer"
            onError={(event) => {
              event.currentTarget.hidden = true;
            }}
          />
          {block.caption !== '' && <figcaption>{block.caption}</figcaption>}
        </figure>
      );
    default:
      return (
        <NoticeLink url={block.url} className={block.type === 'cta' ? 'notice-cta' : 'notice-text-link'}>
          {block.label} <ExternalLink size={13} aria-hidden />
        </NoticeLink>
      );
  }
}
