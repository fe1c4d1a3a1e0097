// Search over the history: the field's logic and the results list.

export { default as SearchResults } from './SearchResults.vue'
export { useSearch, snippetParts, NO_RESULT, SEARCH_DELAY_MS, SEARCH_LIMIT } from './search'
export type { Search, SearchResult, SearchState, SnippetPart } from './search'
