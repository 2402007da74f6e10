// Takes the README's screenshots from the real program in its headless shell:
//   ODB_BINARY=/path/to/orvanta-desk-bridge node e2e/screenshots.mjs ../docs/screenshots
import path from 'node:path';
import { mkdir } from 'node:fs/promises';
import { launch } from './harness.mjs';

const folder = path.resolve(process.argv[2] ?? 'screenshots');
await mkdir(folder, { recursive: true });

const run = await launch();
try {
  const { page } = run.browser;
  const address = run.pageAddress;
  // A dark scheme, as the program's windows start.
  await page.emulateMedia({ colorScheme: 'dark' });

  await page.setViewportSize({ width: 900, height: 700 });
  await page.goto(address('/', 'main'));
  await page.getByRole('heading', { name: 'Home' }).waitFor();
  await page.waitForFunction(() => document.getElementById('loading')?.style.display === 'none');
  await page.screenshot({ path: path.join(folder, 'main-window.png') });

  await page.getByTestId('tab-settings').click();
  await page.getByRole('heading', { name: 'Settings', exact: true }).waitFor();
  await page.waitForTimeout(400);
  await page.screenshot({ path: path.join(folder, 'settings.png') });

  await page.setViewportSize({ width: 420, height: 100 });
  const title = encodeURIComponent('Front door');
  const message = encodeURIComponent("Someone's at the door");
  await page.goto(address(`/toast?title=${title}&message=${message}&image=icons/128x128.png`, 'toast_0'));
  await page.getByTestId('toast-title').waitFor();
  await page.waitForFunction(() => document.fonts.status === 'loaded');
  await page.screenshot({ path: path.join(folder, 'toast.png') });
  console.log(`Screenshots written to ${folder}`);
} finally {
  await run.close();
}
