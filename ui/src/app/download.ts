// download_text_file: how the page saves an exchange file from the web view.

/** Offers the text as a download named `name`; the object address is released 1000 ms later. */
export function download_text_file(text: string, name: string, type: string): void {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  link.style.display = 'none';
  document.body.append(link);
  link.click();
  link.remove();
  window.setTimeout(() => URL.revokeObjectURL(url), 1000);
}
