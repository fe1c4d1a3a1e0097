// Adding contacts from Home: the identity sheet, QR scanning and import,
// manual entry. Home wires its card and buttons here and shows the dialogs
// through ContactExchangeDialogs. Every way ends in one addContact call.

import { computed, nextTick, ref, watch, type ComputedRef, type Ref } from 'vue'
import type { CameraQrScanner } from './camera/qrScanner'
import { useAppStore, useContactsStore, type Contact } from '../state'
import { useCameraScan, SCANNER_AREA, type CameraPlatform, type CameraScan } from './cameraScan'
import {
  INVALID_CODE,
  NO_CODE_IN_IMAGE,
  readContactPayload,
  readManualEntry,
  writeContactPayload,
  type ScannedContact,
} from './payload'

export interface ContactExchange {
  /** The scan error banner text in Home's contacts tab ('' = hidden). */
  scanError: Ref<string>
  /** The own QR code while the identity sheet is open, else null. */
  qrImage: Ref<string | null>
  /** The own keys as the QR code holds them, as text. */
  ownPayload: ComputedRef<string>
  pendingContact: Ref<ScannedContact | null>
  pendingName: Ref<string>
  /** The stored contact with the pending code's identity key, if any. */
  pendingExisting: ComputedRef<Contact | undefined>
  /** The pending code's keys differ from the stored ones for that identity. */
  pendingKeysDiffer: ComputedRef<boolean>
  manualOpen: Ref<boolean>
  manual: { name: Ref<string>; identity: Ref<string>; encryption: Ref<string>; error: Ref<string> }
  /** The stored contact with the identity key typed in "Manuel", if any. */
  manualExisting: ComputedRef<Contact | undefined>
  /** An encryption key is typed, and it is not the one stored for that contact. */
  manualKeysDiffer: ComputedRef<boolean>
  scan: CameraScan
  /** Identity card click. */
  openIdentitySheet(): Promise<void>
  closeIdentitySheet(): void
  /** "Scanner". */
  startScan(): void
  /** "Importer": opens the file chooser of the dialogs' file input. */
  importImage(): void
  /** A file chosen in the import chooser. */
  importFile(file: Blob): Promise<void>
  /** The file input that "Importer" opens (set by the dialogs). */
  fileInput: Ref<HTMLInputElement | null>
  /** Reads a decoded text; true when it named a contact. */
  readScannedText(text: string): boolean
  addPending(): void
  cancelPending(): void
  /** "Manuel". */
  openManual(): void
  addManual(): void
  closeManual(): void
  /** Home is going away: stop any camera. */
  dispose(): void
}

async function areaReady(): Promise<void> {
  // The dialog is drawn on Vue's next flush; its area exists from then on.
  for (let tries = 0; tries < 20 && document.getElementById(SCANNER_AREA) === null; tries++) {
    await nextTick()
    if (document.getElementById(SCANNER_AREA) === null) await new Promise((resolve) => setTimeout(resolve, 10))
  }
  if (document.getElementById(SCANNER_AREA) === null) throw new Error('The scanner area is missing')
}

// The QR drawing, the camera and the ZXing reader (with its WebAssembly) are
// loaded when first used, not with the page: most runs open none of them.
const loadQrImage = () => import('./qr/image')
const loadQrReader = () => import('./qr/reader')

type CameraCode = typeof import('./camera/qrScanner')

/** The page's cameras, their code loaded by the first listing: a scan lists
 *  the cameras before it films one. */
export function browserCameras(): CameraPlatform {
  let code: CameraCode | null = null
  return {
    async listCameras() {
      code ??= await import('./camera/qrScanner')
      return code.listCameras()
    },
    createScanner(areaId: string): CameraQrScanner {
      if (code === null) throw new Error('The camera scanner is not loaded')
      return code.createCameraQrScanner(areaId)
    },
    areaReady,
  }
}

export function useContactExchange(platform: CameraPlatform = browserCameras()): ContactExchange {
  const app = useAppStore()
  const contacts = useContactsStore()

  const scanError = ref('')
  const qrImage = ref<string | null>(null)
  const pendingContact = ref<ScannedContact | null>(null)
  const pendingName = ref('')
  const pendingExisting = computed(() => {
    const pending = pendingContact.value
    return pending === null ? undefined : contacts.contacts.find((c) => c.identityPublicKey === pending.identity)
  })
  const pendingKeysDiffer = computed(
    () => pendingExisting.value !== undefined && pendingExisting.value.encryptionPublicKey !== pendingContact.value?.encryption,
  )
  const manualOpen = ref(false)
  const manual = { name: ref(''), identity: ref(''), encryption: ref(''), error: ref('') }
  // Typed keys are compared as they will be stored: without the white space around them.
  const manualExisting = computed(() => {
    const typed = manual.identity.value.trim()
    return typed === '' ? undefined : contacts.contacts.find((c) => c.identityPublicKey === typed)
  })
  const manualKeysDiffer = computed(() => {
    const typed = manual.encryption.value.trim()
    return manualExisting.value !== undefined && typed !== '' && manualExisting.value.encryptionPublicKey !== typed
  })
  const fileInput = ref<HTMLInputElement | null>(null)
  const ownPayload = computed(() =>
    app.keys === null ? '' : writeContactPayload(app.keys.identityPublicKey, app.keys.encryptionPublicKey),
  )

  // The text of someone's identity sheet pasted into the identity key field
  // fills both keys (and the name, when the text has one and none is typed).
  watch(manual.identity, (typed) => {
    const reading = readContactPayload(typed.trim())
    if (reading.kind !== 'contact') return
    manual.identity.value = reading.contact.identity
    manual.encryption.value = reading.contact.encryption
    if (manual.name.value.trim() === '' && reading.contact.name !== '') manual.name.value = reading.contact.name
  })
  let disposed = false

  function showNewContact(contact: ScannedContact): void {
    pendingContact.value = contact
    pendingName.value = contact.name
    scanError.value = ''
  }

  function readScannedText(text: string): boolean {
    const reading = readContactPayload(text)
    if (reading.kind !== 'contact') {
      scanError.value = INVALID_CODE
      return false
    }
    showNewContact(reading.contact)
    return true
  }

  const scan = useCameraScan(platform, scanError, readScannedText)

  async function openIdentitySheet(): Promise<void> {
    if (app.keys === null) return
    try {
      const { qrImageDataUrl } = await loadQrImage()
      const image = await qrImageDataUrl(ownPayload.value)
      if (!disposed) qrImage.value = image
    } catch (error) {
      console.error('Failed to generate QR code:', error)
    }
  }

  async function importFile(file: Blob): Promise<void> {
    let text: string | null
    try {
      text = await (await loadQrReader()).readQrCode(file)
    } catch (error) {
      console.error('Failed to read the QR image:', error)
      text = null
    }
    if (disposed) return
    const reading = text === null ? ({ kind: 'not-json' } as const) : readContactPayload(text)
    if (reading.kind === 'not-json') scanError.value = NO_CODE_IN_IMAGE
    else if (reading.kind === 'invalid') scanError.value = INVALID_CODE
    else showNewContact(reading.contact)
  }

  function addPending(): void {
    const contact = pendingContact.value
    if (contact === null) return
    // The name as typed: a name with spaces around it is the user's choice.
    contacts.addContact(contact.identity, contact.encryption, pendingName.value === '' ? undefined : pendingName.value)
    cancelPending()
  }

  function cancelPending(): void {
    pendingContact.value = null
    pendingName.value = ''
  }

  function resetManual(): void {
    manual.name.value = manual.identity.value = manual.encryption.value = manual.error.value = ''
  }

  function openManual(): void {
    resetManual()
    manualOpen.value = true
  }

  function addManual(): void {
    const entry = readManualEntry({
      name: manual.name.value,
      identity: manual.identity.value,
      encryption: manual.encryption.value,
    })
    if (!entry.ok) {
      manual.error.value = entry.error
      return
    }
    contacts.addContact(entry.identity, entry.encryption, entry.name)
    closeManual()
  }

  function closeManual(): void {
    manualOpen.value = false
    resetManual()
  }

  return {
    scanError,
    qrImage,
    ownPayload,
    pendingContact,
    pendingName,
    pendingExisting,
    pendingKeysDiffer,
    manualOpen,
    manual,
    manualExisting,
    manualKeysDiffer,
    scan,
    fileInput,
    openIdentitySheet,
    closeIdentitySheet: () => (qrImage.value = null),
    startScan: () => void scan.start(),
    importImage: () => fileInput.value?.click(),
    importFile,
    readScannedText,
    addPending,
    cancelPending,
    openManual,
    addManual,
    closeManual,
    dispose: () => {
      disposed = true
      scan.dispose()
    },
  }
}
