// A link's table, the name line sent for it, and the link the lobby copies.
import assert from "node:assert/strict";
import { test } from "node:test";
import { socketUrl } from "../src/connection";
import { composeNameLine, invitationLink, nameOfLine, tableOfFragment, tableOfNameLine } from "../src/invitation";

const lines: [string, string, string, string][] = [
  // typed, the link's table, the name line, its table
  ["Anna", "freunde", "Anna #freunde", "freunde"],
  ["  Anna  ", "", "Anna", ""],
  ["", "", "Spieler", ""],
  ["", "freunde", "#freunde", "freunde"],
  ["Anna #andere", "freunde", "Anna #andere", "andere"],
  ["#andere", "freunde", "#andere", "andere"],
  ["Anna", "Spieleabend am Freitag", "Anna #Spieleabend am Freitag", "Spieleabend am Freitag"],
];
for (const [typed, table, line, lineTable] of lines) {
  test(`"${typed}" at "${table}" sends "${line}"`, () => {
    assert.equal(composeNameLine(typed, table), line);
    assert.equal(tableOfNameLine(line), lineTable);
  });
}

test("a link's fragment names its table, escaped or not", () => {
  assert.equal(tableOfFragment("#freunde"), "freunde");
  assert.equal(tableOfFragment(""), "");
  assert.equal(tableOfFragment("#Spieleabend%20am%20Freitag"), "Spieleabend am Freitag");
  assert.equal(tableOfFragment("#caf%C3%A9"), "café");
  assert.equal(tableOfFragment("#100%"), "100%");
});

test("the lobby's link comes back to the same table", () => {
  for (const table of ["freunde", "Spieleabend am Freitag", "café #2", ""]) {
    const link = invitationLink("http://192.168.1.5:8080/?x=1#alt", table);
    assert.equal(tableOfFragment(new URL(link).hash), table);
    assert.ok(link.startsWith("http://192.168.1.5:8080/?x=1"));
  }
  assert.equal(invitationLink("https://wurlix.example/#freunde", ""), "https://wurlix.example/");
});

test("the name part of a line", () => {
  assert.equal(nameOfLine("Anna #freunde"), "Anna");
  assert.equal(nameOfLine("#freunde"), "");
  assert.equal(nameOfLine("Anna"), "Anna");
});

test("the game's address names the table for a proxy", () => {
  assert.equal(socketUrl({ protocol: "https:", host: "wurlix.example" }, "Freunde am Abend"),
    "wss://wurlix.example/ws?table=Freunde%20am%20Abend");
  assert.equal(socketUrl({ protocol: "http:", host: "192.168.1.5:8080" }, ""), "ws://192.168.1.5:8080/ws");
  assert.equal(socketUrl({ protocol: "http:", host: "h" }, "a&b=#c"), "ws://h/ws?table=a%26b%3D%23c");
});
