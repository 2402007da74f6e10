// A local file path as an address the page may load. The GTK shell serves
// image files of the computer under orvanta://file/PATH to its own pages;
// the headless shell serves none, so there is no address there.
export function fileAddress(path: string, transport: 'webkit' | 'http' | 'none'): string | null {
  if (transport !== 'webkit' || !path.startsWith('/')) return null;
  return 'orvanta://file' + path.split('/').map(encodeURIComponent).join('/');
}

// The toast's image value: "icons/..." is one of the page's own files.
export function toastImageAddress(image: string, transport: 'webkit' | 'http' | 'none'): string | null {
  if (image === '') return null;
  if (image.startsWith('icons/')) return '/' + image;
  return fileAddress(image, transport);
}
