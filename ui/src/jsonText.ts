// The JSON text of a command's arguments. A member may be JSON text written
// already (`JsonText`), which goes in as it is: a frame's bytes are a JSON
// array of hundreds of thousands of numbers, and writing them from a table
// is several times faster than JSON.stringify of a plain Array of them.
export class JsonText {
  constructor(readonly text: string) {}
}

// As JSON.stringify(args) writes it, members whose value JSON has no form for
// (undefined, functions) left out, with JsonText members spliced in.
export function argumentsText(args: Record<string, unknown>): string {
  const members: string[] = [];
  for (const [key, value] of Object.entries(args)) {
    const text = value instanceof JsonText ? value.text : JSON.stringify(value);
    if (text !== undefined) members.push(`${JSON.stringify(key)}:${text}`);
  }
  return `{${members.join(',')}}`;
}

// Each byte value's decimal digits as character codes, followed by a comma.
const digitsWithComma: Uint8Array[] = Array.from({ length: 256 }, (_, value) =>
  Uint8Array.from(`${value},`, (character) => character.charCodeAt(0)),
);
const asciiText = new TextDecoder('latin1');

// The bytes as a JSON array of numbers 0 to 255, exactly the text
// JSON.stringify(Array.from(bytes)) gives.
export function byteArrayJson(bytes: Uint8Array): JsonText {
  if (bytes.length === 0) return new JsonText('[]');
  const out = new Uint8Array(bytes.length * 4 + 1);
  out[0] = 0x5b; // [
  let at = 1;
  for (let i = 0; i < bytes.length; i += 1) {
    const digits = digitsWithComma[bytes[i]];
    for (let j = 0; j < digits.length; j += 1) out[at++] = digits[j];
  }
  out[at - 1] = 0x5d; // ] over the last comma
  return new JsonText(asciiText.decode(out.subarray(0, at)));
}
