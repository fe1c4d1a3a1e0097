// The key record in a plain browser, with no host: Debian's Chromium on the
// built UI, with its own IndexedDB and Web Crypto. What onboarding stored is
// sealed under a key the page cannot export, and a reload finds it again.

import { existsSync } from 'node:fs'
import { join } from 'node:path'
import type { Browser, BrowserContext, Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { CHROMIUM, DIST, launch, serveUi } from '../contacts/chromium'

const missing = [CHROMIUM, join(DIST, 'index.html')].filter((path) => !existsSync(path))
if (missing.length > 0) console.warn(`e2e/state browser secrets: skipped: missing ${missing.join(', ')}`)

interface Sealed {
  extractable: boolean
  sealedHoldsPlainText: boolean
  record: { identityPublicKey?: string } | null
}

/** Opens the page's secret records itself, as only this origin can. */
function readSealed(page: Page): Promise<Sealed> {
  return page.evaluate(async () => {
    const db = await new Promise<IDBDatabase>((resolve, reject) => {
      const r = indexedDB.open('vorn-secrets')
      r.onsuccess = () => resolve(r.result)
      r.onerror = () => reject(r.error)
    })
    const read = (store: string, key: string) =>
      new Promise<unknown>((resolve, reject) => {
        const r = db.transaction(store).objectStore(store).get(key)
        r.onsuccess = () => resolve(r.result)
        r.onerror = () => reject(r.error)
      })
    const key = (await read('key', 'aes-gcm')) as CryptoKey
    const sealed = (await read('records', 'vorn_keys')) as { iv: Uint8Array; data: ArrayBuffer } | undefined
    db.close()
    if (sealed === undefined) return { extractable: key.extractable, sealedHoldsPlainText: false, record: null }
    const plain = await crypto.subtle.decrypt(
      { name: 'AES-GCM', iv: new Uint8Array(sealed.iv), additionalData: new TextEncoder().encode('vorn_keys') },
      key,
      sealed.data,
    )
    return {
      extractable: key.extractable,
      sealedHoldsPlainText: new TextDecoder('utf-8', { fatal: false }).decode(sealed.data).includes('SecretKey'),
      record: JSON.parse(new TextDecoder().decode(plain)) as { identityPublicKey?: string },
    }
  })
}

async function home(page: Page): Promise<void> {
  await page.waitForSelector('.identity-label')
  const question = await page.waitForSelector('[data-dialog="update-consent"]', { timeout: 3000 }).catch(() => null)
  if (question !== null) {
    await page.click('[data-dialog="update-consent"] .update-button.secondary')
    await page.waitForSelector('[data-dialog="update-consent"]', { state: 'detached' })
  }
}

describe.skipIf(missing.length > 0)('the key record in a plain browser', () => {
  let ui: Awaited<ReturnType<typeof serveUi>>
  let browser: Browser
  let context: BrowserContext
  let page: Page

  beforeAll(async () => {
    ui = await serveUi()
    browser = await launch()
    context = await browser.newContext({ viewport: { width: 800, height: 600 } })
    page = await context.newPage()
    await page.goto(ui.url)
  })

  afterAll(async () => {
    await browser?.close()
    await ui?.close()
  })

  it('is stored sealed by onboarding and found again after a reload', async () => {
    expect(await page.evaluate(() => '__VORN_HOST__' in window)).toBe(false)
    await page.click('.create')
    await page.click('.checkbox input')
    await page.click('.btn-confirm')
    await home(page)

    const stored = await readSealed(page)
    expect(stored.extractable).toBe(false)
    expect(stored.sealedHoldsPlainText).toBe(false)
    expect(stored.record?.identityPublicKey).toMatch(/^[\w-]{43}$/)
    expect(await page.evaluate(() => localStorage.getItem('vorn_keys'))).toBeNull()

    await page.reload()
    await home(page)
    expect(await page.$('.create')).toBeNull()
    expect((await readSealed(page)).record).toEqual(stored.record)
  })

  it('reads the plain item of an earlier installation, and leaves it until a write', async () => {
    const fresh = await browser.newContext()
    const earlier = await fresh.newPage()
    await earlier.goto(ui.url)
    const record = (await readSealed(page)).record
    await earlier.evaluate((text) => localStorage.setItem('vorn_keys', text), JSON.stringify(record))
    await earlier.reload()
    await home(earlier)
    expect((await readSealed(earlier)).record).toBeNull()
    expect(await earlier.evaluate(() => localStorage.getItem('vorn_keys'))).toBe(JSON.stringify(record))
    await fresh.close()
  })
})
