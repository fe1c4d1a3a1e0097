// A camera for real: Chromium films a video made at test time from Alice's QR
// code, and "Scanner" reads it into the new contact dialog.

import { execFileSync } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import type { Browser, Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { qrImageDataUrl } from '../../ui/contacts/qr/image'
import { writeContactPayload } from '../../ui/contacts/payload'
import { CHROMIUM, DIST, launch, openUi, serveUi } from './chromium'
import { SHOTS } from './page'

const FFMPEG = '/usr/bin/ffmpeg'
const missing = [CHROMIUM, FFMPEG, join(DIST, 'index.html')].filter((path) => !existsSync(path))
if (missing.length > 0) console.warn(`e2e/contacts chromium: skipped: missing ${missing.join(', ')}`)

const key = () => randomBytes(32).toString('base64url')

/** A 640 × 480 camera video of the picture on white, as Chromium's fake camera plays it. */
function cameraVideo(png: Buffer, dir: string): string {
  const image = join(dir, 'code.png')
  const video = join(dir, 'camera.y4m')
  writeFileSync(image, png)
  execFileSync(FFMPEG, [
    '-loglevel', 'error', '-y', '-loop', '1', '-i', image,
    '-vf', 'pad=640:480:(ow-iw)/2:(oh-ih)/2:white,format=yuv420p',
    '-r', '10', '-t', '2', video,
  ])
  return video
}

describe.skipIf(missing.length > 0)('scanning a code with a camera in Chromium', () => {
  const alice = { identity: key(), encryption: key() }
  let work: string
  let ui: Awaited<ReturnType<typeof serveUi>>
  let browser: Browser
  let page: Page

  beforeAll(async () => {
    work = mkdtempSync(join(tmpdir(), 'vorn-e2e-camera-'))
    const url = await qrImageDataUrl(writeContactPayload(alice.identity, alice.encryption))
    const video = cameraVideo(Buffer.from(url.slice(url.indexOf(',') + 1), 'base64'), work)
    ui = await serveUi()
    browser = await launch([
      '--use-fake-ui-for-media-stream',
      '--use-fake-device-for-media-stream',
      `--use-file-for-fake-video-capture=${video}`,
    ])
    page = await openUi(browser, ui.url)
  })

  afterAll(async () => {
    await browser?.close()
    await ui?.close()
    rmSync(work, { recursive: true, force: true })
  })

  it("reads Alice's code from the camera into the new contact dialog", async () => {
    await page.click('.create')
    await page.click('.checkbox input')
    await page.click('.btn-confirm')
    await page.waitForSelector('.identity-label')
    const question = await page.waitForSelector('[data-dialog="update-consent"]', { timeout: 3000 }).catch(() => null)
    if (question !== null) {
      await page.click('[data-dialog="update-consent"] .update-button.secondary')
      await page.waitForSelector('[data-dialog="update-consent"]', { state: 'detached' })
    }
    await page.click('.action-btn:nth-child(1)')
    await page.waitForSelector('.scanner-modal')
    const preview = await page.waitForSelector('.key-preview', { timeout: 20000 })
    expect(await preview.textContent()).toBe(`Clé d'identité : ${alice.identity.slice(0, 30)}...`)
    expect(await page.$('.scanner-modal')).toBeNull()
    expect(await page.locator('.modal h2').allTextContents()).toEqual(['Nouveau contact'])
    mkdirSync(SHOTS, { recursive: true })
    await page.screenshot({ path: join(SHOTS, 'chromium-scanned.png') })
    // The scanner let the camera go once the code was read.
    const live = await page.evaluate(() => document.querySelectorAll('video').length)
    expect(live).toBe(0)
    await page.fill('.modal .input', 'Alice')
    await page.click('.modal .btn-primary')
    await page.waitForSelector('.contact-name')
    expect(await page.locator('.contact-name').allTextContents()).toEqual(['Alice'])
  })
})
