#include "glyphor/qr_export/symbol_export.h"
#include "symbol_export_p.h"

#include <new>

namespace glyphor::qr_export {
namespace {

// Directions of outline edges on the grid of module corners; y grows downwards.
enum Direction : int { Right = 0, Down = 1, Left = 2, Up = 3 };
constexpr int kStepX[] = {1, 0, -1, 0};
constexpr int kStepY[] = {0, 1, 0, -1};

// The outlines of the dark modules as closed loops of unit edges, each loop with the dark side
// on its right. Edges between two dark modules cancel out, so a loop runs only where dark
// meets light, holes run the other way round, and the nonzero fill rule paints exactly the dark
// modules: no edge inside a dark area, so no seam can show there at any scale.
class Outline {
public:
    explicit Outline(const ModuleMatrix& matrix)
        : side_(matrix.size() + 1)
        , out_(static_cast<std::size_t>(side_) * static_cast<std::size_t>(side_), 0) {
        const int n = matrix.size();
        auto light = [&](int r, int c) {
            return r < 0 || c < 0 || r >= n || c >= n || !matrix.dark(r, c);
        };
        for (int r = 0; r < n; ++r) {
            for (int c = 0; c < n; ++c) {
                if (!matrix.dark(r, c)) {
                    continue;
                }
                // Clockwise round the module, from its top left corner.
                if (light(r - 1, c)) {
                    add(c, r, Right);
                }
                if (light(r, c + 1)) {
                    add(c + 1, r, Down);
                }
                if (light(r + 1, c)) {
                    add(c + 1, r + 1, Left);
                }
                if (light(r, c - 1)) {
                    add(c, r + 1, Up);
                }
            }
        }
    }

    // Appends every loop as "M x,y" and then runs of h and v, offset by the quiet zone.
    void appendPath(std::string& d, int offset) {
        for (int y = 0; y < side_; ++y) {
            for (int x = 0; x < side_; ++x) {
                while (out_[index(x, y)] != 0) {
                    appendLoop(d, x, y, offset);
                }
            }
        }
    }

private:
    std::size_t index(int x, int y) const {
        return static_cast<std::size_t>(y) * static_cast<std::size_t>(side_) +
               static_cast<std::size_t>(x);
    }
    void add(int x, int y, Direction d) { out_[index(x, y)] |= static_cast<std::uint8_t>(1u << d); }
    bool has(int x, int y, int d) const { return (out_[index(x, y)] & (1u << d)) != 0; }
    void take(int x, int y, int d) {
        out_[index(x, y)] = static_cast<std::uint8_t>(out_[index(x, y)] & ~(1u << d));
    }

    // Follows one loop from (x, y), taking its edges, until no edge leaves the corner reached;
    // as every corner has as many edges out as in, that corner is the start. Where two dark
    // modules touch only at a corner, two edges leave it; turning right keeps to the module
    // just walked along.
    void appendLoop(std::string& d, int x, int y, int offset) {
        int dir = Right;
        while (!has(x, y, dir)) {
            ++dir;
        }
        d += 'M';
        d += std::to_string(x + offset);
        d += ',';
        d += std::to_string(y + offset);
        int runDir = dir;
        int run = 0;
        for (;;) {
            take(x, y, dir);
            x += kStepX[dir];
            y += kStepY[dir];
            ++run;
            int next = -1;
            for (const int turn : {1, 0, 3}) { // right, straight on, left
                if (has(x, y, (dir + turn) % 4)) {
                    next = (dir + turn) % 4;
                    break;
                }
            }
            if (next < 0) {
                break; // back at the start: "z" draws the last run
            }
            if (next != runDir) {
                appendRun(d, runDir, run);
                runDir = next;
                run = 0;
            }
            dir = next;
        }
        d += 'z';
    }

    static void appendRun(std::string& d, int dir, int length) {
        d += (dir == Right || dir == Left) ? 'h' : 'v';
        if (dir == Left || dir == Up) {
            d += '-';
        }
        d += std::to_string(length);
    }

    int side_;
    std::vector<std::uint8_t> out_; // per corner: bit d = an edge leaves it in direction d
};

} // namespace

Result<std::string> renderSvg(const ModuleMatrix& matrix, const PictureOptions& options) {
    if (auto checked = detail::checkPicture(matrix, options); !checked) {
        return checked.error();
    }
    try {
        const std::string modules = std::to_string(detail::pictureModules(matrix, options));
        const std::string pixels =
            std::to_string(detail::pictureModules(matrix, options) * options.modulePixels);
        std::string svg;
        svg.reserve(64 * 1024);
        svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"";
        svg += pixels + "\" height=\"" + pixels + "\" viewBox=\"0 0 " + modules + ' ' + modules +
               "\">\n";
        svg += "<rect width=\"" + modules + "\" height=\"" + modules + "\" fill=\"#FFFFFF\"/>\n";
        svg += "<path fill=\"#000000\" d=\"";
        Outline(matrix).appendPath(svg, options.quietZoneModules);
        svg += "\"/>\n</svg>\n";
        return svg;
    } catch (const std::bad_alloc&) {
        return makeError("the SVG could not be made (out of memory)");
    }
}

} // namespace glyphor::qr_export
