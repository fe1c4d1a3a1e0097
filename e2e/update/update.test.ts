// Updates in the real window: a feed and packages served over HTTPS on the
// loopback by a server whose authority, like the minisign key pair, is made
// here; packages made by scripts/release. The program the updater would
// replace is a copy of vorn-test in a folder of this test, never the build's.
// Screenshots land in e2e/out/update.

import { execFileSync, spawn, type ChildProcess } from 'node:child_process'
import { createHash } from 'node:crypto'
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { APP, eventually, openApp, Profile, ROOT } from '../lib/app'
import { screenshotsInto, shows, STORE, text } from '../lib/page'
import type { WebDriver } from '../lib/webdriver'

const SERVER = join(ROOT, 'host/update/tests/https_server.py')
const missing = !existsSync(APP)
if (missing) console.warn('e2e/update: skipped: vorn-test not built; run make build')

const shot = screenshotsInto('update')
const NOTES = 'Corrections de sécurité.\nLes messages longs se replient.\nNouveau : la vérification des mises à jour.'
const PACKAGE = 'vorn_0.2.0_linux-x86_64'

const sha = (file: string) => createHash('sha256').update(readFileSync(file)).digest('hex')

async function press(driver: WebDriver, css: string, label: string): Promise<void> {
  const clicked = await driver.run<boolean>(
    `const b = [...document.querySelectorAll(args[0])].find((e) => e.textContent.trim() === args[1]);
     if (b === undefined) return false; b.click(); return true`,
    css,
    label,
  )
  expect(clicked, `${css} "${label}"`).toBe(true)
}

describe.skipIf(missing)('updates in the window', () => {
  let work: string
  let www: string
  let installed: string
  let server: ChildProcess | undefined
  let port = 0
  let profile: Profile
  let driver: WebDriver | undefined
  let env: NodeJS.ProcessEnv

  const route = (routes: object) => writeFileSync(join(www, 'routes.json'), JSON.stringify(routes))

  beforeAll(async () => {
    work = mkdtempSync(join(tmpdir(), 'vorn-e2e-update-'))
    www = join(work, 'www')
    mkdirSync(join(www, 'rel'), { recursive: true })
    const sh = (command: string) => execFileSync('sh', ['-c', command], { cwd: work, stdio: 'pipe' })
    sh(
      'openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=Vorn-Test-Authority' +
        ' && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1' +
        " && printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > ext" +
        ' && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext' +
        ' && minisign -G -W -p ours.pub -s ours.key',
    )
    route({})
    const portFile = join(work, 'port')
    server = spawn('python3', [SERVER, join(work, 'server.pem'), join(work, 'server.key'), www, portFile], { stdio: 'ignore' })
    port = Number(await eventually(() => (existsSync(portFile) ? readFileSync(portFile, 'utf8') : ''), (p) => p !== '', 'the HTTPS server'))

    // The program the window runs, in a folder the updater may write to.
    mkdirSync(join(work, 'bin'))
    installed = join(work, 'bin', 'vorn-test')
    copyFileSync(APP, installed)
    execFileSync('chmod', ['755', installed])
    execFileSync(join(ROOT, 'scripts/release'), [
      '0.2.0', '--secret-key', join(work, 'ours.key'), '--program', APP, '--out', join(www, 'rel'),
      '--base-url', `https://127.0.0.1:${port}/rel`, '--notes', NOTES,
    ], { stdio: 'pipe' })

    profile = new Profile()
    env = {
      VORN_TEST_UPDATE_ENDPOINT: `https://127.0.0.1:${port}/rel/update.json`,
      VORN_TEST_UPDATE_CA: join(work, 'ca.pem'),
      VORN_TEST_UPDATE_PUBKEY: readFileSync(join(work, 'ours.pub')).toString('base64'),
    }
  })

  afterAll(async () => {
    await driver?.quit()
    server?.kill()
    profile?.remove()
    if (work !== undefined) rmSync(work, { recursive: true, force: true })
  })

  it('asks after onboarding, offers 0.2.0 from the feed, and refuses an altered package', async () => {
    const before = sha(installed)
    const app = await openApp(profile, { binary: installed, env })
    driver = app
    await eventually(() => app.run<boolean>("return document.getElementById('app').__vue_app__ !== undefined"), Boolean, 'the views')
    await eventually(() => text(app, '.create'), (t) => t.length === 1, 'Onboarding')
    expect(await text(app, '#update-consent-title')).toEqual([])
    await app.run(`${STORE} await store('app').createKeys()`)

    await shows(app, '#update-consent-title', 'Vérifier automatiquement les nouvelles versions ?')
    await shot(app, 'consent')
    await press(app, '.update-button', 'Accepter')

    await shows(app, '#update-available-title', 'Vorn 0.2.0 est disponible')
    expect(await app.run<string>("return document.querySelector('.update-notes').textContent")).toBe(NOTES)
    await shot(app, 'update-available')

    // Altered after signing, and slow to come: the progress line shows first.
    const good = readFileSync(join(www, 'rel', PACKAGE))
    const bad = Buffer.from(good)
    const middle = bad.length >> 1
    bad.writeUInt8(bad.readUInt8(middle) ^ 1, middle)
    writeFileSync(join(www, 'rel', PACKAGE), bad)
    route({ [`/rel/${PACKAGE}`]: { delay: 4 } })
    await press(app, '.update-button', 'Installer et redémarrer')
    await shows(app, '.update-progress', 'Téléchargement et installation en cours…')
    await shot(app, 'update-downloading')
    await shows(
      app,
      '.update-error',
      'Mise à jour refusée : la signature ne correspond pas au paquet téléchargé (paquet altéré ou incomplet).',
      300,
    )
    expect(await text(app, '.update-button.primary')).toEqual(['Réessayer'])
    await shot(app, 'update-error')
    expect(sha(installed)).toBe(before)

    // Later, then the settings: the section shows the choice and the last error.
    await press(app, '.update-button', 'Plus tard')
    await eventually(() => text(app, '.update-overlay'), (t) => t.length === 0, 'the dialog to close')
    await app.click(await app.find('.btn-settings'))
    await shows(app, '.title-text', 'Mises à jour')
    expect(await text(app, '.update-toggle')).toEqual(['Vérification automatique : activée'])
    await shot(app, 'settings-top')
    route({ [`/rel/update.json`]: { status: 204 } })
    await press(app, '.update-check', 'Vérifier maintenant')
    await shows(app, '.update-status', 'Vorn est à jour.')
    await app.run("document.querySelector('.settings .content').scrollTop = 10000")
    await shot(app, 'settings-bottom')
    await app.click(await app.find('.btn-ghost'))
    await app.type(await app.find('.confirm-input'), 'SUPPRIMER')
    await shot(app, 'clear-data-dialog')
    expect(sha(installed)).toBe(before)
  })

  it('installs the signed package and restarts into it', async () => {
    const app = driver!
    const previous = join(work, 'bin', '.vorn-test.previous')
    const running = () =>
      readdirSync('/proc')
        .filter((name) => /^\d+$/.test(name))
        .filter((pid) => {
          try {
            return readlinkSync(`/proc/${pid}/exe`).startsWith(installed)
          } catch {
            return false
          }
        })
    // While the process is between the old program and the new one the
    // kernel may briefly have no file for it; a gone process never matches.
    const exeOf = (id: string | undefined) => {
      try {
        return readlinkSync(`/proc/${id}/exe`)
      } catch {
        return ''
      }
    }
    const [pid] = running()
    expect(pid).toBeDefined()
    const oldInode = statSync(installed).ino

    writeFileSync(join(www, 'rel', PACKAGE), readFileSync(APP))
    route({})
    await press(app, '.btn-secondary', 'Annuler')
    await app.run("document.querySelector('.settings .content').scrollTop = 0")
    await press(app, '.update-check', 'Vérifier maintenant')
    await shows(app, '#update-available-title', 'Vorn 0.2.0 est disponible')
    await press(app, '.update-button', 'Installer et redémarrer')

    // The same process now runs the new file, and the new program, once
    // started, let go of the previous one.
    await eventually(
      () => ({
        replaced: statSync(installed).ino !== oldInode,
        exe: exeOf(pid),
        previousGone: !existsSync(previous),
      }),
      (s) => s.replaced && s.exe === installed && s.previousGone,
      'the restart into the new program',
      300,
    )
    expect(sha(installed)).toBe(sha(join(www, 'rel', PACKAGE)))
  })
})
