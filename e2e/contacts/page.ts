// The contact tests' own steps: pictures handed to "Importer" and the one
// the identity sheet shows. The steps every window test takes come from
// ../lib/page.

import { join } from 'node:path'
import { expect } from 'vitest'
import { eventually, ROOT } from '../lib/app'
import { screenshotsInto } from '../lib/page'
import type { WebDriver } from '../lib/webdriver'

export {
  click,
  contacts,
  declineUpdateChecks,
  gone,
  onboard,
  openChatWith,
  ownKeys,
  send,
  shows,
  start,
  text,
  useRelay,
} from '../lib/page'

export const SHOTS = process.env.VORN_SHOTS ?? join(ROOT, 'e2e/out/contacts')
export const shot = screenshotsInto('contacts')

/** Chooses a picture in the file input that "Importer" opens, as the
 *  system's file chooser would hand it over. */
export async function chooseImage(driver: WebDriver, png: Buffer, name = 'code.png'): Promise<void> {
  await driver.run(
    `const bytes = Uint8Array.from(atob(args[0]), (c) => c.charCodeAt(0));
     const transfer = new DataTransfer();
     transfer.items.add(new File([bytes], args[1], { type: 'image/png' }));
     const input = document.querySelector('.qr-file-input');
     input.files = transfer.files;
     input.dispatchEvent(new Event('change', { bubbles: true }));`,
    png.toString('base64'),
    name,
  )
}

/** The picture the identity sheet shows, as PNG bytes. */
export async function sheetImage(driver: WebDriver): Promise<Buffer> {
  const src = await eventually(
    () => driver.run<string | null>("return document.querySelector('.qr-image')?.getAttribute('src') ?? null"),
    (value) => value !== null,
    'the QR image',
  )
  expect(src!.startsWith('data:image/png;base64,')).toBe(true)
  return Buffer.from(src!.slice(src!.indexOf(',') + 1), 'base64')
}
