// PreviewDialog: one image enlarged with its details, the pipeline that the next export applies and
// the EXIF fields read by the back end.

import { X } from 'lucide-react';
import { useEffect, useState } from 'react';
import { error_text, is_desktop_shell } from '../bridge/shell';
import { locale_tag, translate, translate_exact } from '../i18n/language_store';
import { inspection_chain } from './chain';
import { Modal } from '../controls/Modal';
import type { ImageDetails } from '../bridge/records';
import { inspect_for_preview } from './inspect';
import { extension_label, size_detail, type QueueItem } from './queue';

export function PreviewDialog(props: { item: QueueItem; file: File | undefined; description: string; onClose: () => void }) {
  const { item, file, description, onClose } = props;
  const [details, setDetails] = useState<ImageDetails | null>(null);
  const [failure, setFailure] = useState<string | null>(null);

  useEffect(() => {
    const overflow = document.body.style.overflow;
    document.body.style.overflow = 'hidden';
    return () => {
      document.body.style.overflow = overflow;
    };
  }, []);

  // Asked again only for another image, not when the entry's status changes during a run.
  const path = item.path;
  useEffect(() => {
    let shown = true;
    setDetails(null);
    setFailure(null);
    void inspection_chain.append(async () => {
      try {
        const answer = await inspect_for_preview({ path }, file, 1400);
        if (shown) setDetails(answer);
      } catch (error) {
        if (shown) setFailure(error instanceof Error ? error.message : error_text(error));
      }
    });
    return () => {
      shown = false;
    };
  }, [path, file]);

  const metadataNote = () => {
    if (details) {
      return is_desktop_shell()
        ? 'Brak odczytanych metadanych EXIF. Inne bloki, np. XMP/ICC, nie są jeszcze analizowane.'
        : 'Odczyt EXIF jest dostępny w aplikacji desktopowej.';
    }
    return failure !== null ? 'Nie udało się odczytać metadanych.' : 'Ładowanie…';
  };

  return (
    <Modal className="preview-dialog" labelledBy="preview-title" backdropCloses="click" onClose={onClose}>
      <header className="preview-heading">
        <h2 id="preview-title">{item.name}</h2>
        <button type="button" className="text-button preview-close" aria-label={translate('Zamknij podgląd')} onClick={onClose}>
          <X size={18} aria-hidden />
        </button>
      </header>
      <div className="preview-body">
        <div className="preview-image">
          {details ? (
            <img src={details.preview} alt={item.name} />
          ) : (
            <p>{failure !== null ? translate(failure) : translate('Ładowanie podglądu…')}</p>
          )}
        </div>
        <div className="preview-details">
          <h3>{translate('Informacje o oryginale')}</h3>
          <dl>
            <dt>{translate('Rozmiar pliku')}</dt>
            <dd>{size_detail(item.size, locale_tag())}</dd>
            <dt>{translate('Format')}</dt>
            <dd>{details ? translate_exact(details.format) : extension_label({ name: item.name })}</dd>
            <dt>{translate('Rozdzielczość')}</dt>
            <dd>
              {item.width} × {item.height} px
            </dd>
            <dt>{translate('Model koloru')}</dt>
            <dd>{details ? translate_exact(details.color) : translate('Ładowanie…')}</dd>
          </dl>
          <h3>{translate('Skonfigurowany pipeline')}</h3>
          <p>{description}</p>
          <small>{translate('To ustawienia kolejnego eksportu. Podgląd pokazuje oryginał, dopasowany do okna.')}</small>
          <h3>{translate('Metadane EXIF')}</h3>
          {details && details.metadata.length > 0 ? (
            <dl className="preview-exif">
              {details.metadata.map(([name, value], index) => (
                <div key={`${name}-${index}`}>
                  <dt>{name}</dt>
                  <dd>{value}</dd>
                </div>
              ))}
            </dl>
          ) : (
            <p>{translate(metadataNote())}</p>
          )}
        </div>
      </div>
    </Modal>
  );
}
