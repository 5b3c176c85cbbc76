#!/usr/bin/python3
"""What a screen reader finds in the running program, asked through AT-SPI (pyatspi): the
controls by role and name, their states, typing through the accessibility interface, pressing a
tab through its action, what the preview says it encodes, and Qt's own file dialog speaking the
window's language. Prints one line per check and exits with 1 when any failed.
Usage: atspi_check.py TEXT_TO_TYPE"""

import subprocess
import sys
import time

import pyatspi

typed = sys.argv[1]
passed = 0
failed = 0


def check(what, ok, detail=""):
    global passed, failed
    if ok:
        passed += 1
        print("ok: " + what)
    else:
        failed += 1
        print("FAILED: " + what + (" (" + detail + ")" if detail else ""))
    sys.stdout.flush()


def wait_for(condition, seconds=20.0):
    """Polls until condition() is true; AT-SPI learns of changes through events."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            if condition():
                return True
        except Exception:  # an object may go away while it is looked at
            pass
        if time.monotonic() > deadline:
            return False
        time.sleep(0.2)


def find_app():
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == "glyphor":
            return app
    return None


def descendants(root):
    found = []

    def walk(node, depth):
        if node is None or depth > 20:
            return
        found.append(node)
        for child in node:
            walk(child, depth + 1)

    walk(root, 0)
    return found


def states(node):
    return {pyatspi.stateToString(s) for s in node.getState().getStates()}


def by_role(nodes, role):
    return {n.name: n for n in nodes if n.getRoleName() == role}


def press(node):
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i).lower() == "press":
            return action.doAction(i)
    return False


app = None
wait_for(lambda: find_app() is not None)
app = find_app()
check("the program is on the accessibility bus", app is not None)
if app is None:
    print("%d passed, %d failed" % (passed, failed))
    sys.exit(1)

frames = [n for n in app if n is not None and n.getRoleName() == "frame"]
check("its window is a frame named by its title",
      any(f.name == "Zenku输入法 Glyphor" for f in frames), str([f.name for f in frames]))
window = next(f for f in frames if f.name == "Zenku输入法 Glyphor")
nodes = descendants(window)

tabs = by_role(nodes, "page tab")
check("the three mode tabs are tabs, named as shown",
      set(tabs) == {"短文本", "名片", "长文本"}, str(sorted(tabs)))
check("the short-text tab is selected, the others not",
      "selected" in states(tabs["短文本"]) and "selected" not in states(tabs["名片"]))
check("tabs are enabled and visible",
      all({"enabled", "visible", "showing"} <= states(t) for t in tabs.values()))

buttons = by_role(nodes, "push button")
for name in ["最小化", "关闭", "保存二维码", "复制二维码", "清空名片", "导入文本文件",
             "撤回并修改", "生成二维码", "重新生成", "手机输入法"]:
    check("a button named '%s' with a press action" % name,
          name in buttons and any(buttons[name].queryAction().getName(i).lower() == "press"
                                  for i in range(buttons[name].queryAction().nActions)),
          str(sorted(buttons)))
check("buttons of other modes are there but not showing",
      "showing" not in states(buttons["清空名片"]) and "showing" in states(buttons["关闭"]))

links = by_role(nodes, "link")
check("the download link is a link named by its text",
      "下载 Zenku 手机输入法" in links, str(sorted(links)))
labels = by_role(nodes, "label")
check("the title is a label", "Zenku输入法 Glyphor" in labels, str(sorted(labels)))



def text_boxes():
    return {n.name: n for n in descendants(window) if n.getRoleName() in ("text", "entry")}


texts = text_boxes()
short_box = next((n for name, n in texts.items() if name.startswith("在这里输入文字")), None)
check("the short-text box is a text box that says what to type", short_box is not None,
      str(sorted(texts)))

preview = next((n for n in nodes if n.getRoleName() == "image"), None)
check("the preview is a picture", preview is not None)
check("the empty preview says the placeholder it encodes",
      preview is not None and preview.name == "QR code: 请在左侧输入想要的文字",
      preview.name if preview else "")

# Typing through the accessibility interface.
short_box.queryComponent().grabFocus()
check("the short-text box takes the focus",
      wait_for(lambda: "focused" in states(short_box)), str(states(short_box)))
editable = short_box.queryEditableText()
# The length counts characters; the count below sees what an embedded NUL would hide from
# the text itself.
editable.insertText(0, typed, len(typed))
check("typed text reaches the box",
      wait_for(lambda: short_box.queryText().getText(0, -1) == typed
               and short_box.queryText().characterCount == len(typed)),
      "%r (%d characters)" % (short_box.queryText().getText(0, -1),
                              short_box.queryText().characterCount))
check("the preview then says it encodes the typed text",
      wait_for(lambda: preview.name == "QR code: " + typed), preview.name)

# The card tab, pressed through its action.
press(tabs["名片"])
check("pressing the card tab selects it",
      wait_for(lambda: "selected" in states(tabs["名片"])
               and "selected" not in states(tabs["短文本"])))
# The card's text boxes are made when its pane is first shown.
card_fields = ["姓名", "公司", "职位", "住宅电话", "工作电话", "传真", "地址", "电子邮件"]
wait_for(lambda: set(card_fields) <= set(text_boxes()))
texts = text_boxes()
for name in card_fields:
    check("the card field '%s' is a text box named by its label, showing" % name,
          name in texts and "showing" in states(texts[name]), str(sorted(texts)))
check("the preview says it encodes the card's placeholder",
      wait_for(lambda: preview.name == "QR code: 在左侧输入联系人信息，玩转手机通讯录"),
      preview.name)
texts["姓名"].queryComponent().grabFocus()
wait_for(lambda: "focused" in states(texts["姓名"]))
texts["姓名"].queryEditableText().insertText(0, "Li Lei", 6)
check("a name typed into the card becomes a vCard on the preview",
      wait_for(lambda: preview.name.startswith("QR code: BEGIN:VCARD")
               and "Li Lei" in preview.name), preview.name)

# Long text: the build button is there and dimmed while the box is empty.
press(tabs["长文本"])
check("pressing the long-text tab shows the build button, not yet usable",
      wait_for(lambda: "showing" in states(buttons["生成二维码"])
               and "enabled" not in states(buttons["生成二维码"])),
      str(states(buttons["生成二维码"])))
check("the preview says what to do instead of a symbol",
      wait_for(lambda: not preview.name.startswith("QR code")), preview.name)

# Qt's own file dialog, opened from the keyboard (Ctrl+O imports a text file), speaks Chinese.


def dialog_buttons():
    for frame in app:
        if frame is not None and frame.name == "导入文本文件":
            return {n.name for n in descendants(frame) if n.getRoleName() == "push button"}
    return set()


subprocess.run(["xdotool", "key", "ctrl+o"], check=False)
check("the import dialog's buttons are Chinese",
      wait_for(lambda: any(b.startswith("打开") for b in dialog_buttons())
               and "取消" in dialog_buttons()), str(sorted(dialog_buttons())))
subprocess.run(["xdotool", "key", "Escape"], check=False)
check("Escape closes it", wait_for(lambda: not dialog_buttons()), str(sorted(dialog_buttons())))

print("%d passed, %d failed" % (passed, failed))
sys.exit(1 if failed else 0)
