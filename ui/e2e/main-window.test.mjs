// The main window's page against the real program:
//   ODB_BINARY=/path/to/orvanta-desk-bridge node --test e2e/*.test.mjs
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import { useProgram, waitFor } from './harness.mjs';

const run = useProgram();
const { step } = run;

async function configFile() {
  return readFile(path.join(run.sandbox.folders.work, 'config.toml'), 'utf8').catch(() => '');
}

async function storedConfig() {
  const { status, body } = await run.program.request('POST', '/invoke/get_config', {});
  assert.equal(status, 200, JSON.stringify(body));
  return body;
}

test('the main window loads, edits and reloads the configuration, lists logs, and the tray quits it', { timeout: 180000 }, async () => {
  const { page } = run.browser;

  await step('open the main page', async () => {
    const response = await page.goto(run.pageAddress('/', 'main'));
    assert.equal(response.status(), 200);
    assert.equal(await page.title(), 'ui');
    await page.getByRole('heading', { name: 'Home' }).waitFor();
  });

  await step('show the main window once loaded', async () => {
    // show_window closes the splash window and shows the main one.
    await waitFor('the splash window to close', async () => {
      const { status, body } = await run.program.request('GET', '/windows');
      assert.equal(status, 200);
      const main = body.find((window) => window.label === 'main');
      return main && main.visible !== false && !body.some((window) => window.label === 'splash');
    });
    await waitFor('the "Loading..." text to go', async () => !(await page.locator('#loading').isVisible()));
  });

  await step('show the stored settings and configuration', async () => {
    await page.getByTestId('tab-settings').click();
    await page.getByText('10 seconds', { exact: true }).waitFor();
    const config = await storedConfig();
    assert.equal(await page.getByTestId('mqtt-broker').inputValue(), config.mqtt.broker);
    assert.equal(await page.getByTestId('mqtt-port').inputValue(), String(config.mqtt.port));
  });

  await step('edit fields: each keystroke saves the whole configuration, the last one lands', async () => {
    await page.getByTestId('mqtt-broker').fill('');
    await page.getByTestId('mqtt-broker').pressSequentially('broker.test.lan', { delay: 5 });
    await page.getByTestId('mqtt-port').fill('8883');
    await page.getByTestId('mqtt-password').fill('s3cret');
    await waitFor('the edits in config.toml', async () => {
      const config = await storedConfig();
      return config.mqtt.broker === 'broker.test.lan' && config.mqtt.port === 8883 && config.mqtt.password === 's3cret';
    });
    assert.match(await configFile(), /broker = "broker\.test\.lan"/);
    await page.getByTestId('restart-alert').waitFor();
    // The password never reaches the console.
    assert.ok(!run.browser.consoleLines.some((line) => line.includes('s3cret')), 'the password was logged');
  });

  await step('the port and broker fields store only what they can hold and say why not beside them', async () => {
    const port = page.getByTestId('mqtt-port');
    // Typed key by key over the saved 8883: "99999" passes through "9999", and
    // "1e3" through "1", which are ports; what stays saved is 8883 all the same.
    for (const text of ['-1', 'abc', '0', '99999', '0x50', '1e3', '18871.9']) {
      await port.fill('');
      await port.pressSequentially(text, { delay: 5 });
      await page.getByTestId('mqtt-port-refusal').waitFor();
      assert.equal(await port.inputValue(), text);
      assert.equal(
        await page.getByTestId('mqtt-port-refusal').textContent(),
        'Not saved: the port must be a whole number from 1 to 65535; the saved port stays 8883.',
      );
    }
    await port.blur();
    assert.equal(await port.inputValue(), '8883');
    assert.equal(await page.getByTestId('mqtt-port-refusal').count(), 0, 'the reason went with its text');
    // The saves go out one after another: once a later one has landed, so have those of the port.
    await page.getByTestId('mqtt-password').fill('s3cret2');
    await waitFor('the password in config.toml', async () => (await storedConfig()).mqtt.password === 's3cret2');
    assert.equal((await storedConfig()).mqtt.port, 8883);

    const broker = page.getByTestId('mqtt-broker');
    await broker.fill('');
    await page.getByTestId('mqtt-broker-refusal').waitFor();
    await broker.blur();
    assert.equal(await broker.inputValue(), 'broker.test.lan');
    assert.equal((await storedConfig()).mqtt.broker, 'broker.test.lan');
    assert.doesNotMatch(await configFile(), /broker = ""/);
  });

  await step('Enable Now Playing starts detection once saved and says why it does not run', async () => {
    const toggle = page.getByTestId('now-playing-enabled');
    await toggle.click();
    await waitFor('the switch in config.toml', async () => (await storedConfig()).now_playing.enabled === true);
    // No audio device is configured: the loop gives up at once, and the page says why.
    await waitFor(
      'the reason under the switch',
      async () => (await page.getByTestId('now-playing-problem').textContent().catch(() => '')) ===
        'Not running: No audio device configured',
    );
    await toggle.click();
    await waitFor('the switch off in config.toml', async () => (await storedConfig()).now_playing.enabled === false);
    assert.equal(await page.getByTestId('now-playing-problem').count(), 0);
  });

  await step('reload on "config-changed" from another window', async () => {
    const config = await storedConfig();
    config.mqtt.broker = 'changed.elsewhere';
    config.camera.stream_url = 'http://127.0.0.1:9/cam';
    // The page subscribes as it loads; a change saved before the stream is
    // open is not delivered, so the save is repeated until one is seen.
    await waitFor(
      'the page to show the other window\'s change',
      async () => {
        const { status, body } = await run.program.request('POST', '/invoke/update_config', { config });
        assert.equal(status, 200, JSON.stringify(body));
        return waitFor(
          'the field',
          async () => (await page.getByTestId('mqtt-broker').inputValue()) === 'changed.elsewhere',
          { timeout: 2000 },
        );
      },
      { timeout: 15000 },
    );
    assert.equal(await page.getByTestId('stream-url').inputValue(), 'http://127.0.0.1:9/cam');
  });

  await step('list the log lines, newest first', async () => {
    await page.getByTestId('tab-logs').click();
    await page.getByRole('heading', { name: 'Logs' }).waitFor();
    const { body: lines } = await run.program.request('POST', '/invoke/get_logs', {});
    if (lines.length === 0) {
      await page.getByText('No logs yet').waitFor();
    } else {
      const shown = await page.getByTestId('log-lines').locator('div').allTextContents();
      assert.deepEqual(shown.slice(-lines.length), [...lines].reverse().slice(-shown.length));
    }
  });

  await step('quick actions reach the core and failures stay in the console', async () => {
    await page.getByTestId('tab-dashboard').click();
    const reply = page.waitForResponse((response) => response.url().endsWith('/invoke/send_trigger'));
    await page.getByText('User Idle', { exact: true }).click();
    const response = await reply;
    assert.deepEqual(response.request().postDataJSON(), { trigger: 'user_idle' });
    if (!response.ok()) {
      const text = await response.text();
      await waitFor('the failure in the console', async () =>
        run.browser.consoleLines.some((line) => line.startsWith('error: Failed to send trigger:')),
      );
      assert.ok(text.length > 0);
    }
    // The page keeps working.
    await page.getByTestId('tab-notifications').click();
    await page.getByRole('heading', { name: 'Create New Profile' }).waitFor();
  });

  await step('quit from the tray menu', async () => {
    const { status, body } = await run.program.request('POST', '/tray/menu/quit');
    assert.equal(status, 200, JSON.stringify(body));
    const exit = await run.program.waitForExit(15000);
    assert.ok(exit, 'the program did not end after "quit"');
    assert.deepEqual({ code: exit.code, signal: exit.signal }, { code: 0, signal: null });
  });
});
