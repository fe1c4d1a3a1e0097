// Creating or restoring the identity, and showing its recovery phrase.

export { default as Onboarding } from './Onboarding.vue'
export { default as PhraseDialog } from './PhraseDialog.vue'
export { storeFailure, STORE_FAILED } from './onboarding'
export { default as PhraseEntry } from './PhraseEntry.vue'
export { checkPhrase, phraseProblem, nearestWords, PHRASE_WORDS } from './phraseCheck'
export type { PhraseCheck, UnknownWord } from './phraseCheck'
