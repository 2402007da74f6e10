// A frame's bytes as the JSON array of numbers the core takes. Written as
// text in one join over a table of the 256 numbers' texts: several times
// faster than a number array through JSON.stringify, and no array of
// numbers is built. Where the browser has JSON.rawJSON the text goes into the
// call's arguments as it is.
const byteTexts = Array.from({ length: 256 }, (_, value) => String(value));

export function frameDataText(bytes: Uint8Array): string {
  const parts = new Array<string>(bytes.length);
  for (let i = 0; i < bytes.length; i += 1) parts[i] = byteTexts[bytes[i]];
  return `[${parts.join(',')}]`;
}

export interface RawJson {
  rawJSON?: (text: string) => unknown;
}

// The value to pass as frameData: JSON.stringify writes it as the same array.
export function frameDataValue(bytes: Uint8Array, json: RawJson = JSON as unknown as RawJson): unknown {
  return json.rawJSON ? json.rawJSON(frameDataText(bytes)) : Array.from(bytes);
}
