// Long lists draw only the rows near the view: a row far from it is reached
// as a person reaches it, by scrolling the list until it is drawn.

import type { WebDriver } from './webdriver'

/**
 * Scrolls the list of `rowCss` rows from its top until a row whose text
 * contains `text` is drawn, brings that row into view and gives its place
 * among the drawn rows (1-based, for `:nth-child`), or 0 when no row has it.
 */
export async function bringRowIntoView(driver: WebDriver, rowCss: string, text: string): Promise<number> {
  return driver.run<number>(
    `const [rowCss, text] = args;
     const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
     const first = document.querySelector(rowCss);
     if (first === null) return 0;
     let view = first.parentElement;
     while (view && !['auto', 'scroll'].includes(getComputedStyle(view).overflowY)) view = view.parentElement;
     view ??= document.scrollingElement;
     view.scrollTop = 0;
     await frames();
     for (;;) {
       const rows = [...document.querySelectorAll(rowCss)];
       const found = rows.find((row) => row.textContent.includes(text));
       if (found) {
         found.scrollIntoView({ block: 'nearest' });
         await frames();
         return [...found.parentElement.children].indexOf(found) + 1;
       }
       const before = view.scrollTop;
       view.scrollTop += Math.max(1, view.clientHeight * 0.8);
       await frames();
       if (view.scrollTop === before) return 0;
     }`,
    rowCss,
    text,
  )
}
