// The main window's page against the real program:
//   ODB_BINARY=/path/to/orvanta-desk-bridge node --test e2e/main-window.test.mjs
import assert from 'node:assert/strict';
import { access, constants } from 'node:fs/promises';
import { after, before, test } from 'node:test';
import { chromiumPath, makeSandbox, openBrowser, startProgram, waitFor } from './harness.mjs';

const binary = process.env.ODB_BINARY;
const settingsDefaults = {
  autoStart: false,
  startMinimized: false,
  minimizeToTray: false,
  masterVolume: 100,
  countdownDuration: 10,
};

let sandbox;
let program;
let browser;

before(async () => {
  assert.ok(binary, 'Set ODB_BINARY to the path of orvanta-desk-bridge');
  await access(binary, constants.X_OK);
  await access(chromiumPath, constants.X_OK);
  sandbox = await makeSandbox();
  program = await startProgram(binary, sandbox);
  browser = await openBrowser(sandbox);
});

after(async () => {
  await browser?.close().catch(() => {});
  await program?.stop();
  await sandbox?.remove();
});

// Runs one step; a failure carries the program's output and the page's console.
async function step(name, body) {
  try {
    return await body();
  } catch (error) {
    error.message += `\n--- step: ${name}\n--- page console ---\n${browser?.consoleLines.join('\n')}\n--- program output ---\n${program?.output}`;
    throw error;
  }
}

async function pageReply(testId) {
  const element = browser.page.getByTestId(testId);
  await waitFor(`the ${testId} reply`, async () => (await element.getAttribute('data-state')) !== 'loading');
  assert.equal(await element.getAttribute('data-state'), 'loaded', `${testId}: ${await element.textContent()}`);
  return JSON.parse(await element.textContent());
}

async function configChanges() {
  return Number(await browser.page.getByTestId('config-changed-count').textContent());
}

test('the main page talks to the program and the tray quits it', { timeout: 120000 }, async () => {
  const { page } = browser;

  await step('open the main page', async () => {
    const response = await page.goto(`${program.url}/?window=main&token=${encodeURIComponent(program.token)}`);
    assert.equal(response.status(), 200);
    assert.equal(await page.title(), 'ui');
  });

  const config = await step('show the settings and configuration replies', async () => {
    const settings = await pageReply('app-settings');
    const shown = Object.fromEntries(Object.keys(settingsDefaults).map((key) => [key, settings[key]]));
    assert.deepEqual(shown, settingsDefaults);
    return pageReply('config');
  });

  await step('show the main window once loaded', async () => {
    // show_window closes the splash window and shows the main one.
    await waitFor('the splash window to close', async () => {
      const { status, body } = await program.request('GET', '/windows');
      assert.equal(status, 200);
      const main = body.find((window) => window.label === 'main');
      return main && main.visible !== false && !body.some((window) => window.label === 'splash');
    });
  });

  await step('count configuration changes', async () => {
    const before = await configChanges();
    // The page subscribes to events as it loads; a change saved before the
    // stream is open is not delivered, so the save is repeated until one is.
    await waitFor(
      'a config-changed event on the page',
      async () => {
        const { status, body } = await program.request('POST', '/invoke/update_config', { config });
        assert.equal(status, 200, JSON.stringify(body));
        return waitFor('the counter', async () => (await configChanges()) > before, { timeout: 2000 });
      },
      { timeout: 15000 },
    );
    assert.deepEqual(await pageReply('config'), config);
  });

  await step('quit from the tray menu', async () => {
    const { status, body } = await program.request('POST', '/tray/menu/quit');
    assert.equal(status, 200, JSON.stringify(body));
    const exit = await program.waitForExit(15000);
    assert.ok(exit, 'the program did not end after "quit"');
    assert.deepEqual({ code: exit.code, signal: exit.signal }, { code: 0, signal: null });
  });
});
