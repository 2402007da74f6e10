// Notification profiles through the Notifications page against the real
// program: created with the form, edited in the dialog (the core saves edits
// after a pause), and deleted.
//   ODB_BINARY=/path/to/orvanta-desk-bridge node --test e2e/profiles.test.mjs
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import { useProgram, waitFor } from './harness.mjs';

const run = useProgram({
  prepare: async (sandbox) => {
    // A profile written by hand, with an image the page has no field for.
    await writeFile(
      path.join(sandbox.folders.work, 'notifications.toml'),
      '[profiles.porch]\nname = "porch"\ntitle = "Porch"\nmessage = "Motion"\nimage_path = "/pictures/porch.png"\nenabled = false\nvolume = 0.5\nmuted = true\n',
    );
  },
});
const { step } = run;

async function storedProfiles() {
  const { status, body } = await run.program.request('POST', '/invoke/get_notification_profiles', {});
  assert.equal(status, 200, JSON.stringify(body));
  return Object.fromEntries(body.map((profile) => [profile.name, profile]));
}

test('profiles are created, edited and deleted from the Notifications page', { timeout: 120000 }, async () => {
  const { page } = run.browser;
  await step('open the Notifications page with the stored profile', async () => {
    await page.goto(run.pageAddress('/', 'main'));
    await page.getByTestId('tab-notifications').click();
    await page.locator('[data-profile="porch"]').waitFor();
  });

  await step('create a profile with the form', async () => {
    await page.getByTestId('new-name').fill('doorbell');
    await page.getByTestId('new-title').fill('Ding Dong!');
    await page.getByTestId('new-message').fill("Someone's at the door");
    await page.getByText('Create Profile').click();
    await page.locator('[data-profile="doorbell"]').waitFor();
    const profiles = await storedProfiles();
    assert.deepEqual(
      { ...profiles.doorbell },
      {
        name: 'doorbell',
        title: 'Ding Dong!',
        message: "Someone's at the door",
        sound_path: null,
        image_path: null,
        enabled: true,
        volume: 1,
        muted: false,
      },
    );
  });

  await step('edit the hand-written profile: enabled, unmuted, its image kept', async () => {
    await page.locator('[data-profile="porch"]').getByText('Edit').click();
    await page.getByTestId('edit-title').fill('Porch light');
    await page.getByText('Save Changes').click();
    await waitFor('the debounced save', async () => (await storedProfiles()).porch.title === 'Porch light');
    const { porch } = await storedProfiles();
    assert.equal(porch.image_path, '/pictures/porch.png');
    assert.equal(porch.enabled, true);
    assert.equal(porch.muted, false);
  });

  await step('delete a profile', async () => {
    await page.locator('[data-profile="doorbell"]').getByText('Delete').click();
    await waitFor('the profile to go', async () => (await page.locator('[data-profile="doorbell"]').count()) === 0);
    assert.deepEqual(Object.keys(await storedProfiles()), ['porch']);
  });

  await step('refuse a name that reads like another profile\'s topic key, with the reason', async () => {
    await page.getByTestId('new-name').fill('Door Bell');
    await page.getByTestId('new-title').fill('Ring');
    await page.getByText('Create Profile').click();
    await page.locator('[data-profile="Door Bell"]').waitFor();
    await page.getByTestId('new-name').fill('Door_Bell_c181c39a');
    await page.getByTestId('new-title').fill('Impostor');
    await page.getByText('Create Profile').click();
    const refusal = page.getByTestId('create-refusal');
    await refusal.waitFor();
    assert.equal(
      await refusal.textContent(),
      'Profile not created: A profile named "Door_Bell_c181c39a" would share the Home Assistant button of the profile "Door Bell" (both have the topic key Door_Bell_c181c39a)',
    );
    assert.deepEqual(Object.keys(await storedProfiles()), ['Door Bell', 'porch']);
  });

  await step('tell a notifications.toml that does not parse, with its place', async () => {
    await writeFile(path.join(run.sandbox.folders.work, 'notifications.toml'), '[profiles.porch\nname = "porch"\n');
    await page.reload();
    await page.getByTestId('tab-notifications').click();
    const refusal = page.getByTestId('load-refusal');
    await refusal.waitFor();
    assert.equal(
      await refusal.textContent(),
      "Failed to load notification profiles: Failed to parse notifications.toml: Error while parsing table header: expected ']', saw '\\n' at line 1 column 16",
    );
  });
});
