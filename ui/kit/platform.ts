// What the page can tell about the system it runs on. The host is a desktop
// window; a phone's or tablet's user agent means a mobile host instead.

const MOBILE = /android|iphone|ipad|ipod/i

export function isMobileUserAgent(userAgent: string): boolean {
  return MOBILE.test(userAgent)
}
