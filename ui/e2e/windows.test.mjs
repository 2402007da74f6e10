// The countdown, toast and stream pages against the real program:
//   ODB_BINARY=/path/to/orvanta-desk-bridge node --test e2e/windows.test.mjs
// Where the core does not have a page's command yet, the router's reply is
// what the page must handle: it logs the failure and keeps its window.
import assert from 'node:assert/strict';
import http from 'node:http';
import { test } from 'node:test';
import { useProgram, waitFor } from './harness.mjs';

const run = useProgram();
const { step } = run;

// The window operations a page asked for, by watching its requests.
function watchWindowRequests(page, label) {
  const seen = [];
  page.on('request', (request) => {
    const prefix = `${run.program.url}/windows/${label}/`;
    if (request.url().startsWith(prefix)) seen.push(request.url().slice(prefix.length));
  });
  return seen;
}

// Waits for the page's call of `command`; gives its arguments and the reply.
async function nextCall(page, command, action) {
  const [response] = await Promise.all([
    page.waitForResponse((response) => new URL(response.url()).pathname === `/invoke/${command}`),
    action?.(),
  ]);
  const text = await response.text();
  return { args: response.request().postDataJSON(), ok: response.ok(), reply: text === '' ? null : JSON.parse(text) };
}

test('the countdown page counts down on the test clock, then confirms; Escape cancels', { timeout: 120000 }, async () => {
  const page = await run.browser.context.newPage();
  page.on('console', (message) => run.browser.consoleLines.push(`countdown ${message.type()}: ${message.text()}`));
  const windowRequests = watchWindowRequests(page, 'countdown');

  await step('count down from 3 and confirm 500 ms after zero', async () => {
    // Paused: the page's timers run only when the test moves the clock.
    // (pauseAt jumps forward; the installed clock may have run a little meanwhile.)
    const start = new Date('2026-01-01T00:00:00Z');
    await page.clock.install({ time: start });
    await page.clock.pauseAt(new Date(start.getTime() + 3_600_000));
    await page.goto(run.pageAddress('/countdown?action=lock&duration=3', 'countdown'));
    const number = page.getByTestId('countdown-number');
    await number.waitFor();
    assert.equal(await number.textContent(), '3');
    assert.equal(await page.getByTestId('countdown-title').textContent(), 'Lock Screen');
    await page.clock.runFor(50 + 1000);
    assert.equal(await number.textContent(), '2');
    await page.clock.runFor(2000);
    assert.equal(await number.textContent(), '0');
    const confirm = await nextCall(page, 'confirm_action', () => page.clock.runFor(500));
    assert.deepEqual(confirm.args, { action: 'lock' });
    if (confirm.ok) {
      await waitFor('the window to close', async () => windowRequests.includes('close-request'));
    } else {
      // Not confirmed: the failure is logged and the window stays.
      await waitFor('the failure in the console', async () =>
        run.browser.consoleLines.some((line) => line.startsWith('countdown error: Failed to execute action:')),
      );
      assert.ok(!windowRequests.includes('close-request'));
      // "Execute Now" tries again, once per press while one is in flight.
      const again = await nextCall(page, 'confirm_action', () => page.getByText('Execute Now').click());
      assert.deepEqual(again.args, { action: 'lock' });
    }
  });

  await step('Escape cancels with the action passed back unchanged', async () => {
    await page.goto(run.pageAddress('/countdown?action=reboot%20now&duration=nonsense', 'countdown'));
    await page.getByTestId('countdown-number').waitFor();
    assert.equal(await page.getByTestId('countdown-number').textContent(), '10');
    assert.equal(await page.getByTestId('countdown-title').textContent(), 'System Action');
    await page.clock.runFor(50);
    const cancel = await nextCall(page, 'cancel_action', () => page.keyboard.press('Escape'));
    assert.deepEqual(cancel.args, { action: 'reboot now' });
    if (!cancel.ok) {
      await waitFor('the failure in the console', async () =>
        run.browser.consoleLines.some((line) => line.startsWith('countdown error: Failed to cancel action:')),
      );
      // The count has stopped.
      await page.clock.runFor(5000);
      assert.equal(await page.getByTestId('countdown-number').textContent(), '10');
    }
  });
  await page.close();
});

test('the toast page measures itself and reports 400 to 600 by 100', { timeout: 120000 }, async () => {
  const page = await run.browser.context.newPage();
  await page.setViewportSize({ width: 100, height: 100 });
  const cases = [
    ['Hi', 'short', 400],
    ['A rather long notification title that keeps going well past six hundred pixels', 'long', 600],
  ];
  for (const [title, message, width] of cases) {
    await step(`report the size of a ${message} toast`, async () => {
      const query = `/toast?title=${encodeURIComponent(title)}&message=${message}&image=icons/128x128.png`;
      const report = await nextCall(page, 'report_toast_size', () => page.goto(run.pageAddress(query, 'toast_7')));
      assert.deepEqual(report.args, { windowLabel: 'toast_7', width, height: 100 });
      assert.equal(await page.getByTestId('toast-title').textContent(), title);
    });
  }
  await step('show markup in a title as text', async () => {
    const title = '<img src=x onerror="document.title=1">';
    await page.goto(run.pageAddress(`/toast?title=${encodeURIComponent(title)}&message=m`, 'toast_8'));
    assert.equal(await page.getByTestId('toast-title').textContent(), title);
    assert.equal(await page.locator('[data-testid="toast-title"] img').count(), 0);
    assert.equal(await page.title(), 'ui');
  });
  await page.close();
});

test('the stream page frames an http address, refuses other schemes and says when nothing answers', { timeout: 120000 }, async () => {
  const server = http.createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html' });
    response.end('<!doctype html><title>camera</title><p id="frame-text">camera picture</p>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const cameraAddress = `http://127.0.0.1:${server.address().port}/live`;
  const page = await run.browser.context.newPage();
  try {
    await step('frame the http address', async () => {
      await page.goto(run.pageAddress(`/stream?url=${encodeURIComponent(cameraAddress)}`, 'stream'));
      await page.getByText('Camera Stream').waitFor();
      const frame = page.frameLocator('[data-testid="stream-frame"]');
      assert.equal(await frame.locator('#frame-text').textContent(), 'camera picture');
    });
    await step('refuse a javascript: address', async () => {
      await page.goto(run.pageAddress(`/stream?url=${encodeURIComponent('javascript:document.title="x"')}`, 'stream'));
      await page.getByText('Failed to load stream').waitFor();
      assert.equal(await page.locator('iframe').count(), 0);
      assert.equal(await page.title(), 'ui');
    });
    await step('say so with the host only when nothing answers at a web address', async () => {
      const closed = http.createServer();
      await new Promise((resolve) => closed.listen(0, '127.0.0.1', resolve));
      const port = closed.address().port;
      await new Promise((resolve) => closed.close(resolve));
      const address = `http://viewer:pa55word@127.0.0.1:${port}/live`;
      await page.goto(run.pageAddress(`/stream?url=${encodeURIComponent(address)}`, 'stream'));
      await page.getByText('Cannot reach the camera').waitFor();
      assert.equal(await page.getByTestId('stream-host').textContent(), `Host: 127.0.0.1:${port}`);
      assert.equal(await page.locator('iframe').count(), 0);
      const text = await page.locator('body').textContent();
      for (const secret of ['viewer', 'pa55word']) assert.ok(!text.includes(secret), `${secret} is shown`);
    });
    await step('closing stops go2rtc, then closes the window', async () => {
      const stop = await nextCall(page, 'stop_go2rtc_stream', () => page.getByTestId('stream-close').click());
      assert.deepEqual(stop.args, {});
    });
  } finally {
    await page.close();
    await new Promise((resolve) => server.close(resolve));
  }
});

test('a light system scheme fixes the text colour, whatever the theme preference', { timeout: 120000 }, async () => {
  const page = await run.browser.context.newPage();
  const address = run.pageAddress('/stream', 'stream');
  const rootColours = () =>
    page.evaluate(() => {
      const style = getComputedStyle(document.documentElement);
      return { color: style.getPropertyValue('--color').trim(), background: style.getPropertyValue('--background').trim() };
    });
  try {
    await page.goto(address);
    await page.getByText('Camera Stream').waitFor();
    const cases = [
      { scheme: 'light', preference: 'light', color: 'rgb(33, 53, 71)', background: 'rgb(255, 255, 255)' },
      { scheme: 'light', preference: 'dark', color: 'rgb(33, 53, 71)', background: 'rgb(255, 255, 255)' },
      { scheme: 'light', preference: 'system', color: 'rgb(33, 53, 71)', background: 'rgb(255, 255, 255)' },
      { scheme: 'dark', preference: 'light', color: 'rgb(28, 28, 28)' },
      { scheme: 'dark', preference: 'dark', color: 'rgb(255, 255, 255)' },
    ];
    for (const c of cases) {
      await step(`${c.scheme} scheme, ${c.preference} preference`, async () => {
        await page.emulateMedia({ colorScheme: c.scheme });
        await page.evaluate((preference) => localStorage.setItem('orvanta-ui-theme', preference), c.preference);
        await page.goto(address);
        await page.getByText('Camera Stream').waitFor();
        const expectedTheme = c.preference === 'system' ? c.scheme : c.preference;
        await waitFor('the theme applied', async () =>
          (await page.evaluate(() => document.documentElement.getAttribute('data-theme'))) === expectedTheme);
        const colours = await rootColours();
        assert.equal(colours.color, c.color);
        if (c.background) assert.equal(colours.background, c.background);
      });
    }
  } finally {
    await page.close();
  }
});
